#pragma once
// The lighter text styles, taken from the palette: secondary (notes, captions, what is not set up yet)
// and tertiary (shown but not for use, like this computer's own line).

#include <QColor>
#include <QPalette>

class QWidget;

namespace kelpo::viewer {

enum class TextStyle { secondary, tertiary };

/// The style's colour on `background` (Window on a window or sheet, Base on a list's lines): that
/// background's text colour faded towards it as far as keeps 4.5:1 (secondary) or 3:1 (tertiary), so it
/// reads and still reads lighter than the text. Opaque.
QColor textColour(const QPalette& palette, TextStyle style, QPalette::ColorRole background = QPalette::Window);

/// Draws a label's text (WindowText, and Text for a label on a list's base) in the style.
void setTextStyle(QWidget* label, TextStyle style, QPalette::ColorRole background = QPalette::Window);

}  // namespace kelpo::viewer
