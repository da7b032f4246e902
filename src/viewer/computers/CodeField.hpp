#pragma once
// The rule of the six-digit code fields: any text may be typed; it is complete when exactly six of its
// characters are numeric (Unicode numeric property). The raw text goes to the model, which takes the digits.

#include <QString>

class QLineEdit;
class QWidget;

namespace kelpo::viewer {

bool isCompleteCode(const QString& text);

/// An empty code field: placeholder "123456", in a larger monospaced font.
QLineEdit* makeCodeField(QWidget* parent);

}  // namespace kelpo::viewer
