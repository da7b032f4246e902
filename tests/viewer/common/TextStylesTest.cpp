/*
 * Checks that textColour fades a background's own text colour to the style's ratio, and that
 * setTextStyle gives a label that same colour.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "viewer/common/Contrast.hpp"
#include "viewer/common/TextStyles.hpp"

using namespace kelpo::viewer;

TEST(TextStyles, SecondaryAndTertiaryAreTheBackgroundsOwnTextFadedToTheirRatios) {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Base, QColor(0x14, 0x16, 0x18));  // a dark list in a light window
    palette.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
    struct Case {
        TextStyle style;
        QPalette::ColorRole background;
        double ratio;
    };
    for (const Case& c : {Case{TextStyle::secondary, QPalette::Window, 4.5}, Case{TextStyle::tertiary, QPalette::Window, 3.0},
                          Case{TextStyle::secondary, QPalette::Base, 4.5}, Case{TextStyle::tertiary, QPalette::Base, 3.0}}) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << (c.background == QPalette::Base ? " on Base" : " on Window"));
        const QColor background = palette.color(c.background);
        // Base pairs with Text and Window with WindowText, so the fade starts from near-white on
        // the dark list and from black on the light window.
        const QColor text = palette.color(c.background == QPalette::Base ? QPalette::Text : QPalette::WindowText);
        const QColor colour = textColour(palette, c.style, c.background);
        // The expected value comes from faded itself, so this pins the choice of text, background
        // and ratio, not the fading arithmetic.
        EXPECT_EQ(colour, faded(text, background, c.ratio));

        QLabel label;
        // Set before the style, as setTextStyle is passed no palette of its own.
        label.setPalette(palette);
        setTextStyle(&label, c.style, c.background);
        EXPECT_EQ(label.palette().color(QPalette::WindowText), colour);
        EXPECT_EQ(label.palette().color(QPalette::Text), colour);  // a label on a list's base draws with Text
    }
}
