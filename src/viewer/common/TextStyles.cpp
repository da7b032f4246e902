/*
 * Fades the palette's own text colour towards its background to get a style's colour, and writes
 * that into a label's palette.
 */
#include "viewer/common/TextStyles.hpp"

#include <QWidget>

#include "viewer/common/Contrast.hpp"

namespace kelpo::viewer {

QColor textColour(const QPalette& palette, TextStyle style, QPalette::ColorRole background) {
    const QPalette::ColorRole text = background == QPalette::Base ? QPalette::Text : QPalette::WindowText;
    return faded(palette.color(text), palette.color(background), style == TextStyle::secondary ? 4.5 : 3.0);
}

void setTextStyle(QWidget* label, TextStyle style, QPalette::ColorRole background) {
    QPalette palette = label->palette();
    // Fading starts from the label's current colour, so on the same background a tertiary label
    // stays near 3:1 when set to secondary.
    const QColor colour = textColour(palette, style, background);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

}  // namespace kelpo::viewer
