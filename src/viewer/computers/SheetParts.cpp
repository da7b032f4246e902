/*
 * Builds the widgets that the sheets put together and keeps each sheet at the size its content
 * needs. A sheet starts with setUp, which records the designed width on the dialog, then adds
 * labels, rows and buttons made here. After its texts or visible parts change, fitSize reads that
 * recorded width to compute the size anew. Widgets belong to the parent passed in, so callers
 * delete nothing themselves.
 */
#include "viewer/computers/SheetParts.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QLayout>
#include <QFontMetrics>
#include <QProgressBar>
#include <QPushButton>
#include <QVariant>

#include <algorithm>
#include <optional>
#include <string>

#include "viewer/common/TextStyles.hpp"
#include "viewer/computers/ComputersIcons.hpp"

namespace kelpo::viewer::sheet {
namespace {

/// The sheet's width as designed, which fitSize widens only for content that cannot be narrower.
constexpr const char* designWidth = "kelpoSheetWidth";

}  // namespace

QVBoxLayout* setUp(QDialog* dialog, const QString& windowTitle, int width) {
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(windowTitle);
    // Kept apart from the real width, which fitSize may enlarge. Without it, a sheet widened once
    // could not return to its design.
    dialog->setProperty(designWidth, width);
    dialog->setFixedWidth(width);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    return layout;
}

// The type is checked before the cast, as only key events are QKeyEvent objects. Key_Enter is the
// one on the numeric keypad.
bool isReturnPress(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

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
    palette.setColor(QPalette::WindowText, red());
    label->setPalette(palette);
    label->hide();
    return label;
}

// Presence decides visibility, not length: an empty string still shows the line and takes up its
// space.
void setError(QLabel* line, const std::optional<std::string>& value) {
    line->setText(value ? QString::fromStdString(*value) : QString());
    line->setVisible(value.has_value());
}

QPushButton* button(const QString& value, QWidget* parent) {
    auto* result = new QPushButton(value, parent);
    // Qt makes push buttons inside a dialog auto-default, so Return in a text field could
    // otherwise press one of them.
    result->setAutoDefault(false);
    return result;
}

QPushButton* destructiveButton(const QString& value, QWidget* parent) {
    QPushButton* result = button(value, parent);
    QPalette palette = result->palette();
    palette.setColor(QPalette::ButtonText, red());
    result->setPalette(palette);
    return result;
}

// The row is returned without a parent; it gets an owner when the caller adds it to the sheet's
// layout.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* b : buttons) row->addWidget(b);
    return row;
}

QColor red() { return {215, 0, 21}; }
QColor green() { return {36, 138, 61}; }
QColor orange() { return {201, 109, 0}; }

// Scales the font the label has now, so a second call adds to the first: callout on 10 points
// gives 9.2, and once more about 8.5. Apply a style once per label.
void setStyle(QLabel* label, Style style) {
    QFont font = label->font();
    switch (style) {
    case Style::callout: font.setPointSizeF(font.pointSizeF() * 0.92); break;
    case Style::caption: font.setPointSizeF(font.pointSizeF() * 0.85); break;
    case Style::headline: font.setBold(true); break;
    case Style::title3:
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.2);
        break;
    }
    label->setFont(font);
}

void setColour(QLabel* label, const QColor& colour) {
    // A label on a list's base draws with Text, elsewhere with WindowText.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

void setSecondary(QLabel* label) { setTextStyle(label, TextStyle::secondary); }

IconLabel iconLabel(const char* symbol, QWidget* parent) {
    IconLabel result;
    result.widget = new QWidget(parent);
    auto* row = new QHBoxLayout(result.widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    result.icon = new QLabel(result.widget);
    result.text = text(QString(), Qt::PlainText, result.widget);
    // Aligned to the top so that the icon stays beside the first line when the text wraps.
    row->addWidget(result.icon, 0, Qt::AlignTop);
    row->addWidget(result.text, 1);
    setIcon(result, symbol);
    return result;
}

void setIcon(const IconLabel& label, const char* symbol) {
    // The icon is as tall as one line of the text's current font. After a change of that font,
    // call setIcon again to match it.
    int side = QFontMetrics(label.text->font()).height();
    label.icon->setPixmap(computersIcon(symbol).pixmap(side, side));
}

ProgressRow progressRow(QWidget* parent) {
    ProgressRow result;
    result.widget = new QWidget(parent);
    auto* row = new QHBoxLayout(result.widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* indicator = new QProgressBar(result.widget);
    // An empty range from 0 to 0 is how Qt is told to show a busy indicator without a percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(40, 8);
    // Rich text, so values put into it must go through escaped() or bold() first.
    result.text = text(QString(), Qt::RichText, result.widget);
    row->addWidget(indicator, 0, Qt::AlignVCenter);
    row->addWidget(result.text, 1, Qt::AlignVCenter);
    return result;
}

// Hiding the direct children is enough, since what lies inside them disappears too. It ends
// through done(), which does not pass through reject(), so a sheet that ends its flow in reject()
// does not do so a second time here.
void closeEmptied(QDialog* sheet) {
    for (QWidget* w : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->hide();
    if (sheet->isVisible()) sheet->done(QDialog::Accepted);
}

void fitSize(QWidget* sheet) {
    // A text changed inside a row widget reaches the sheet's layout only through a posted layout request:
    // settle the inner layouts first, deepest first, so that the sheet's height counts every line.
    QList<QWidget*> children = sheet->findChildren<QWidget*>();
    // findChildren lists a parent before its descendants, so walking the list backwards reaches
    // the inner layouts first.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        if (QLayout* inner = (*child)->layout()) inner->activate();
    QLayout* layout = sheet->layout();
    layout->activate();
    const QVariant designed = sheet->property(designWidth);
    // With a designed width of 420, content needing 460 gives 460, and once that content is hidden
    // the next call returns to 420. A widget that never went through setUp keeps its present width
    // as the lower limit.
    const int width =
        std::max(designed.isValid() ? designed.toInt() : sheet->width(), layout->totalMinimumSize().width());
    sheet->setFixedSize(width, layout->totalHeightForWidth(width));
}

QString escaped(const std::string& value) { return QString::fromStdString(value).toHtmlEscaped(); }

// The value is escaped before the tags are added, so markup inside it shows as plain characters.
QString bold(const std::string& value) { return QStringLiteral("<b>") + escaped(value) + QStringLiteral("</b>"); }

}  // namespace kelpo::viewer::sheet
