#include "viewer/computers/SheetParts.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include <optional>
#include <string>

namespace kelpo::viewer::sheet {

QLabel* title(const QString& value, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.35);
    label->setFont(font);
    return label;
}

QLabel* text(const QString& value, Qt::TextFormat format, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(format);
    label->setWordWrap(true);
    return label;
}

QLabel* errorLine(QWidget* parent) {
    QLabel* label = text(QString(), Qt::PlainText, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(215, 0, 21));
    label->setPalette(palette);
    label->hide();
    return label;
}

void setError(QLabel* line, const std::optional<std::string>& value) {
    line->setText(value ? QString::fromStdString(*value) : QString());
    line->setVisible(value.has_value());
}

QPushButton* button(const QString& value, QWidget* parent) {
    auto* result = new QPushButton(value, parent);
    result->setAutoDefault(false);
    return result;
}

QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* b : buttons) row->addWidget(b);
    return row;
}

}  // namespace kelpo::viewer::sheet
