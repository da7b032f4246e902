#pragma once
// The rule of the six-digit code fields: any text may be typed; it is complete when exactly six of its
// characters are numeric (Unicode numeric property). The raw text goes to the model, which takes the digits.

#include <QString>

namespace kelpo::viewer {

bool isCompleteCode(const QString& text);

}  // namespace kelpo::viewer
