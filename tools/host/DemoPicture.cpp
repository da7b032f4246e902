/*
 * Paints one frame of planar YUV from its number, the frame rate and an optional pointer mark,
 * carrying nothing over between calls. The colour bands and the brightness gradient overwrite all
 * three planes first; the square, the bar and the cross then go on top as boxes, so a later shape
 * hides an earlier one. Box corners are in luma pixels with exclusive ends and may lie outside the
 * picture, because the fills cut them at its edges.
 */
#include "host/DemoPicture.hpp"

#include <algorithm>
#include <cmath>

namespace kelpo::demo {
namespace {

void fillLuma(YuvPicture& p, int x0, int y0, int x1, int y1, uint8_t value) {
    x0 = std::clamp(x0, 0, p.width);
    x1 = std::clamp(x1, 0, p.width);
    y0 = std::clamp(y0, 0, p.height);
    y1 = std::clamp(y1, 0, p.height);
    for (int y = y0; y < y1; ++y) std::fill_n(p.y.begin() + y * p.width + x0, std::max(0, x1 - x0), value);
}

// One chroma sample covers two luma pixels each way, so the start rounds down and the end rounds
// up: x 3 to 6 becomes samples 1 and 2, which colour pixels 2 to 5.
void fillChroma(YuvPicture& p, int x0, int y0, int x1, int y1, uint8_t u, uint8_t v) {
    const int cw = p.chromaWidth(), ch = p.chromaHeight();
    x0 = std::clamp(x0 / 2, 0, cw);
    x1 = std::clamp((x1 + 1) / 2, 0, cw);
    y0 = std::clamp(y0 / 2, 0, ch);
    y1 = std::clamp((y1 + 1) / 2, 0, ch);
    for (int y = y0; y < y1; ++y) {
        std::fill_n(p.u.begin() + y * cw + x0, std::max(0, x1 - x0), u);
        std::fill_n(p.v.begin() + y * cw + x0, std::max(0, x1 - x0), v);
    }
}

void box(YuvPicture& p, int x0, int y0, int x1, int y1, uint8_t luma, uint8_t u, uint8_t v) {
    fillLuma(p, x0, y0, x1, y1, luma);
    fillChroma(p, x0, y0, x1, y1, u, v);
}

}  // namespace

void drawDemoPicture(YuvPicture& p, int64_t index, int framesPerSecond, std::optional<PointerMark> pointer) {
    const double t = static_cast<double>(index) / framesPerSecond;
    const int w = p.width, h = p.height;
    // Vertical bands of colour drifting to the left.
    const int cw = p.chromaWidth(), ch = p.chromaHeight();
    const int shift = static_cast<int>(t * 60.0);
    for (int x = 0; x < cw; ++x) {
        // The phase counts in luma pixels, hence x * 2. As shift grows by 60 a second, a given
        // phase moves to a smaller x.
        const double phase = (x * 2 + shift) * 2.0 * M_PI / w;
        const auto u = static_cast<uint8_t>(128 + 60 * std::sin(phase));
        const auto v = static_cast<uint8_t>(128 + 60 * std::cos(phase * 1.5));
        for (int y = 0; y < ch; ++y) {
            p.u[static_cast<size_t>(y * cw + x)] = u;
            p.v[static_cast<size_t>(y * cw + x)] = v;
        }
    }
    for (int y = 0; y < h; ++y) {
        const auto luma = static_cast<uint8_t>(70 + 60 * y / std::max(1, h));
        std::fill_n(p.y.begin() + y * w, w, luma);
    }
    // A square bouncing between the edges.
    const int side = std::max(8, h / 6);
    // Each factor runs 1, 0, 1 in a straight line: across, it reaches 0 after 1 / 0.35, about 2.86
    // s, and is back at 1 after about 5.7 s.
    const double bounceX = std::fabs(std::fmod(t * 0.35, 2.0) - 1.0), bounceY = std::fabs(std::fmod(t * 0.55, 2.0) - 1.0);
    const int bx = static_cast<int>(bounceX * (w - side)), by = static_cast<int>(bounceY * (h - side));
    box(p, bx, by, bx + side, by + side, 235, 128, 128);
    box(p, bx + side / 4, by + side / 4, bx + side * 3 / 4, by + side * 3 / 4, 81, 90, 240);
    // A bar along the bottom that fills once a second.
    const int barHeight = std::max(4, h / 40);
    // The fraction of the current second sets the filled width: at t = 2.25 a quarter of the bar
    // is lit.
    const double second = t - std::floor(t);
    box(p, 0, h - barHeight, w, h, 30, 128, 128);
    box(p, 0, h - barHeight, static_cast<int>(second * w), h, 145, 54, 34);
    // The viewer's pointer: a cross, red while a button is held.
    if (pointer) {
        // Scaling by w - 1 puts x = 1 on the last column rather than one past it.
        const int px = static_cast<int>(pointer->x * static_cast<float>(w - 1));
        const int py = static_cast<int>(pointer->y * static_cast<float>(h - 1));
        const int arm = std::max(6, h / 30), thick = std::max(1, h / 360);
        const uint8_t luma = pointer->pressed ? 81 : 235, u = pointer->pressed ? 90 : 128, v = pointer->pressed ? 240 : 128;
        box(p, px - arm, py - thick, px + arm + 1, py + thick + 1, luma, u, v);
        box(p, px - thick, py - arm, px + thick + 1, py + arm + 1, luma, u, v);
    }
}

}  // namespace kelpo::demo
