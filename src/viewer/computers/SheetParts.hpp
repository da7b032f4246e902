#pragma once
// Pieces the computers window's sheets share: the bold title, wrapping texts, the red error line and
// the button row after a flexible space.

#include <QLabel>
#include <QString>

#include <initializer_list>
#include <optional>
#include <string>

class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QWidget;

namespace kelpo::viewer::sheet {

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
/// A row: flexible space, then the buttons in order.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons);

}  // namespace kelpo::viewer::sheet
