/*
 * Measures contrast from linear-light luminance and searches for colours that just meet a wanted
 * ratio. Translucent colours are first flattened onto their background, since the measure ignores
 * alpha. Both searches bisect a straight blend and test the rounded 8-bit colour they would
 * return, keeping one bound that already meets the ratio.
 */
#include "viewer/common/Contrast.hpp"

#include <cmath>

namespace kelpo::viewer {
namespace {

double luminance(const QColor& colour) {
    auto linear = [](float channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// Blends each channel from t = 0 (`from`) to t = 1 (`to`) and drops alpha; 0 to 255 at 0.5 gives
// 128.
QColor mix(const QColor& from, const QColor& to, double t) {
    auto channel = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}

}  // namespace

QColor over(const QColor& colour, const QColor& background) {
    const QColor top = colour.toRgb();
    return mix(background.toRgb(), QColor(top.red(), top.green(), top.blue()), top.alphaF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor legibleOn(const QColor& colour, const QColor& background, const QColor& avoid, double ratio) {
    const QColor shown = over(colour, background);
    if (contrast(shown, background) >= ratio) return colour;
    // An avoided colour lighter than the background sends the search to black first, otherwise to
    // white.
    const QColor away = luminance(avoid) > luminance(background) ? QColor(Qt::black) : QColor(Qt::white);
    const QColor toward = away == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
    for (const QColor& end : {away, toward}) {
        if (contrast(end, background) < ratio) continue;
        // The least move that reaches the ratio: contrast grows along the way once past the background.
        double low = 0, high = 1;
        // `high` starts at an end that passed the check above and moves only to blends that pass.
        for (int i = 0; i < 20; ++i) {
            const double t = (low + high) / 2;
            (contrast(mix(shown, end, t), background) >= ratio ? high : low) = t;
        }
        return mix(shown, end, high);
    }
    // Black's and white's ratios against one background multiply to 21, so only a `ratio` above
    // about 4.58 gets here.
    return contrast(away, background) >= contrast(toward, background) ? away : toward;
}

QColor faded(const QColor& text, const QColor& background, double ratio) {
    const QColor shown = over(text, background);
    if (contrast(shown, background) <= ratio) return shown;
    // The share of the background: `low` always keeps the ratio (tested on the rounded colour).
    double low = 0, high = 1;
    for (int i = 0; i < 20; ++i) {
        const double t = (low + high) / 2;
        (contrast(mix(shown, background, t), background) >= ratio ? low : high) = t;
    }
    return mix(shown, background, low);
}

}  // namespace kelpo::viewer
