#pragma once
// Pieces the computers window's sheets share: the bold title, wrapping texts, the red error line and
// the button row after a flexible space.

#include <QColor>
#include <QLabel>
#include <QString>

#include <initializer_list>
#include <optional>
#include <string>

class QBoxLayout;
class QDialog;
class QEvent;
class QVBoxLayout;
class QHBoxLayout;
class QPushButton;
class QWidget;

namespace kelpo::viewer::sheet {

/// Makes `dialog` a window-modal sheet of fixed width, with the sheets' margins and spacing; returns
/// its vertical layout.
QVBoxLayout* setUp(QDialog* dialog, const QString& windowTitle, int width);
/// True for a press of Return or Enter.
bool isReturnPress(const QEvent* event);

/// Bold, larger title.
QLabel* title(const QString& text, QWidget* parent);
/// A wrapping text in the given format (PlainText for anything not our own).
QLabel* text(const QString& text, Qt::TextFormat format, QWidget* parent);
/// The red error line (plain text), hidden until it gets a text.
QLabel* errorLine(QWidget* parent);
/// Shows `text` on the error line, or hides it.
void setError(QLabel* line, const std::optional<std::string>& text);
/// A button that never becomes the default by focus alone.
QPushButton* button(const QString& text, QWidget* parent);
/// A button of an action that removes or refuses something: red text.
QPushButton* destructiveButton(const QString& text, QWidget* parent);
/// A row: flexible space, then the buttons in order.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons);

/// The colours of the sheets' signal texts.
QColor red();
QColor green();
QColor orange();
/// Text styles: a smaller text for notes (callout) and captions, the bold headline and the larger
/// bold result line (title 3).
enum class Style { callout, caption, headline, title3 };
void setStyle(QLabel* label, Style style);
/// Sets the label's text colour; the secondary one is the secondary text style on the sheet.
void setColour(QLabel* label, const QColor& colour);
void setSecondary(QLabel* label);

/// An icon from the computers window's symbols beside a wrapping plain text.
struct IconLabel {
    QWidget* widget = nullptr;
    QLabel* icon = nullptr;
    QLabel* text = nullptr;
};
IconLabel iconLabel(const char* symbol, QWidget* parent);
/// Shows another symbol in an icon label.
void setIcon(const IconLabel& label, const char* symbol);

/// A small indeterminate progress indicator beside a wrapping text.
struct ProgressRow {
    QWidget* widget = nullptr;
    QLabel* text = nullptr;
};
ProgressRow progressRow(QWidget* parent);

/// The flow a sheet shows ended: it goes away with nothing in it.
void closeEmptied(QDialog* sheet);
/// Gives a sheet the height its content needs at its width: the width of setUp, or the content's
/// minimum width where that is larger (a row of buttons that does not fit).
void fitSize(QWidget* sheet);

/// `text` escaped for a rich-text label, in bold.
QString bold(const std::string& text);
QString escaped(const std::string& text);

}  // namespace kelpo::viewer::sheet
