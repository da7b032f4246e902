/*
 * Judges whether a typed code is complete and builds the field it is typed into.
 */
#include "viewer/computers/CodeField.hpp"

#include <QChar>
#include <QFontDatabase>
#include <QLineEdit>
#include <QList>

namespace kelpo::viewer {

bool isCompleteCode(const QString& text) {
    int numeric = 0;
    // Walks code points, so a numeral outside the 16-bit range counts once. "123 456" has six
    // numerals and is complete; "1234567" has seven and is not.
    for (char32_t c : text.toUcs4())
        if (QChar::isNumber(c)) ++numeric;
    return numeric == 6;
}

QLineEdit* makeCodeField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(QStringLiteral("123456"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(parent->font().pointSizeF() * 1.35);
    field->setFont(mono);
    return field;
}

}  // namespace kelpo::viewer
