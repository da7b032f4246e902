/*
 * Pins down the colour arithmetic behind legible texts: the ratio between two colours, a
 * translucent colour laid over a background, and two functions that shift a colour until a ratio
 * is met. The later tests judge their results with contrast and over, so the first test has to
 * hold for theirs to mean anything.
 */
#include <gtest/gtest.h>

#include "viewer/common/Contrast.hpp"

using namespace kelpo::viewer;

TEST(Contrast, MeasuresAsTheGuidelinesDo) {
    // White has luminance 1 and black 0, so (1 + 0.05) / (0 + 0.05) = 21, whichever comes first.
    EXPECT_NEAR(contrast(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(contrast(QColor(48, 140, 198), QColor(48, 140, 198)), 1.0, 1e-9);
    EXPECT_NEAR(contrast(QColor(118, 118, 118), Qt::white), 4.54, 0.01);
    QColor halfBlack(Qt::black);
    halfBlack.setAlphaF(0.5f);
    const QColor shown = over(halfBlack, Qt::white);
    // Half of 255 is 127.5, which may round either way.
    EXPECT_NEAR(shown.red(), 128, 1);
    EXPECT_EQ(shown.alpha(), 255);
}

TEST(Contrast, ALegibleColourMovesAwayFromWhatElseIsDrawnAndOnlyAsFarAsItMust) {
    QColor gray35(Qt::gray);
    gray35.setAlphaF(0.35f);
    QColor halfBlack(Qt::black);
    halfBlack.setAlphaF(0.5f);
    const QColor middleBlue(48, 140, 198);
    struct Case {
        const char* name;
        QColor colour;
        QColor background;
        QColor avoid;
        int direction;  // -1 darker than the background, +1 lighter, 0 unchanged
    };
    const Case cases[] = {
        {"already clear keeps its translucency", halfBlack, Qt::white, Qt::black, 0},
        {"white text on a middle blue: darker", gray35, middleBlue, Qt::white, -1},
        {"black text on a middle blue: lighter", gray35, middleBlue, Qt::black, +1},
        {"white text on a deep blue, where black cannot reach: lighter", gray35, QColor(20, 40, 110), Qt::white, +1},
        {"black text on a middle gray, where white cannot reach: darker", gray35, QColor(150, 150, 150), Qt::black, -1},
    };
    // The deep blue gives black only about 1.6:1, and the middle gray gives white about 3:1.
    // Neither reaches 3.5, so there the result has to move towards the colour it should avoid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor result = legibleOn(c.colour, c.background, c.avoid, 3.5);
        if (c.direction == 0) {
            // Half black shows on white at about 4:1, enough already, so the very same colour
            // comes back, alpha included.
            EXPECT_EQ(result, c.colour);
            continue;
        }
        EXPECT_EQ(result.alpha(), 255);
        EXPECT_GE(contrast(result, c.background), 3.5);
        EXPECT_LT(contrast(result, c.background), 3.7);  // the least move, not black or white outright
        EXPECT_EQ(result.lightness() > c.background.lightness(), c.direction > 0);
    }
}

TEST(Contrast, AFadedTextMovesTowardsItsBackgroundJustAsFarAsItsRatioAllows) {
    QColor halfBlack(Qt::black);
    halfBlack.setAlphaF(0.5f);
    struct Case {
        const char* name;
        QColor text;
        QColor background;
        double ratio;
        bool moves;  // else it stays as it shows
    };
    const Case cases[] = {
        {"black on white", Qt::black, Qt::white, 4.5, true},
        {"white on a dark grey", Qt::white, QColor(0x20, 0x23, 0x26), 3.0, true},
        {"a coloured text", QColor(0, 70, 140), QColor(250, 240, 200), 4.5, true},
        {"translucent text, measured as it shows", halfBlack, Qt::white, 3.0, true},
        {"a text that has no more than the ratio", QColor(140, 140, 140), Qt::white, 4.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting point is the text as it shows, so translucency is resolved before the
        // comparison.
        const QColor shown = over(c.text, c.background);
        const QColor result = faded(c.text, c.background, c.ratio);
        EXPECT_EQ(result.alpha(), 255);
        if (!c.moves) {
            // Gray 140 has about 3.4:1 on white, already below 4.5, and fading would only lower
            // it.
            EXPECT_EQ(result, shown);
            continue;
        }
        EXPECT_GE(contrast(result, c.background), c.ratio);
        EXPECT_LT(contrast(result, c.background), c.ratio + 0.1);  // as far as it may
        // On the way from the text to the background, channel by channel.
        for (auto channel : {&QColor::red, &QColor::green, &QColor::blue}) {
            const int text = (shown.*channel)(), background = (c.background.*channel)(), value = (result.*channel)();
            // The background may be the lighter or the darker end, hence min and max.
            EXPECT_GE(value, std::min(text, background));
            EXPECT_LE(value, std::max(text, background));
        }
    }
}
