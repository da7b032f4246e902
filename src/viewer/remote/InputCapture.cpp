/*
 * Turns pointer, wheel and key input in a view into events for a host, and remembers what is held
 * down so that it can be released later. VideoGeometry first fits the video into the view, then
 * rounds that area to device pixels, and finally expresses a pointer position as a fraction of it.
 * InputCapture uses those fractions for its mouse events and records held keys and buttons, which
 * releaseAll() empties. ClickCounter works separately, telling repeated presses from single ones.
 */
#include "viewer/remote/InputCapture.hpp"

#include <algorithm>
#include <cmath>

#include "viewer/remote/KeyCodes.hpp"

namespace kelpo::viewer {

namespace VideoGeometry {

// The smaller of the two ratios wins, so the whole video fits and the rest is split evenly on both
// sides. A 1920 by 1080 video in a 1000 by 1000 view becomes 1000 by 562.5 at y 218.75. A size of
// zero or less gives an empty rectangle.
Rect aspectFit(double videoWidth, double videoHeight, double viewWidth, double viewHeight) {
    if (videoWidth <= 0 || videoHeight <= 0 || viewWidth <= 0 || viewHeight <= 0) return {};
    double scale = std::min(viewWidth / videoWidth, viewHeight / videoHeight);
    double width = videoWidth * scale, height = videoHeight * scale;
    return {(viewWidth - width) / 2, (viewHeight - height) / 2, width, height};
}

namespace {

// A coordinate on the nearest pixel boundary (a half down and right), as the painter rounds the edges
// of what it fills.
int boundary(double at) { return static_cast<int>(std::floor(at + 0.5)); }

// The device pixel holding a coordinate. Points that the windowing system gave in whole pixels come
// back from points at a fractional ratio a rounding error off: that much is still the pixel's corner.
int pixelAt(double at) { return static_cast<int>(std::floor(at + 1e-6)); }

// Aims at the middle of the pixel, so the result never reaches 0 or 1: across 100 pixels it runs
// from 0.005 to 0.995.
float centreIn(int pixel, int from, int count) { return static_cast<float>((pixel + 0.5 - from) / count); }

}  // namespace

// Rounds the edges, not the size, to match what is painted. At ratio 1.5, x 1 and width 3 give
// edges 1.5 and 6, rounded to 2 and 6: four pixels, where rounding the width of 4.5 would give
// five.
PixelRect drawnRect(const Rect& rect, const PixelGrid& grid) {
    if (!(rect.width > 0) || !(rect.height > 0)) return {};
    int left = boundary(grid.x + rect.x * grid.ratio), right = boundary(grid.x + (rect.x + rect.width) * grid.ratio);
    int top = boundary(grid.y + rect.y * grid.ratio), bottom = boundary(grid.y + (rect.y + rect.height) * grid.ratio);
    return {left, top, right - left, bottom - top};
}

// Gives nothing outside the drawn pixels. With ratio 1.5, no offset and an area four pixels wide
// from pixel 2, x 2 falls on pixel 3 and yields 0.375.
std::optional<std::pair<float, float>> position(double x, double y, const PixelRect& drawn, const PixelGrid& grid) {
    if (drawn.width <= 0 || drawn.height <= 0) return std::nullopt;
    int column = pixelAt(grid.x + x * grid.ratio), row = pixelAt(grid.y + y * grid.ratio);
    if (column < drawn.x || column >= drawn.x + drawn.width || row < drawn.y || row >= drawn.y + drawn.height)
        return std::nullopt;
    return std::pair{centreIn(column, drawn.x, drawn.width), centreIn(row, drawn.y, drawn.height)};
}

std::optional<std::pair<float, float>> clampedPosition(double x, double y, const PixelRect& drawn,
                                                       const PixelGrid& grid) {
    // Must come first: std::clamp needs a lower limit no greater than the upper one, which an
    // empty area would break.
    if (drawn.width <= 0 || drawn.height <= 0) return std::nullopt;
    int column = std::clamp(pixelAt(grid.x + x * grid.ratio), drawn.x, drawn.x + drawn.width - 1);
    int row = std::clamp(pixelAt(grid.y + y * grid.ratio), drawn.y, drawn.y + drawn.height - 1);
    return std::pair{centreIn(column, drawn.x, drawn.width), centreIn(row, drawn.y, drawn.height)};
}

// Works on the unrounded rectangle, without a pixel grid. The left and top edges count as inside,
// the right and bottom ones as outside, so results start at 0 and stay below 1.
std::optional<std::pair<double, double>> normalized(double x, double y, const Rect& rect) {
    if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
    if (x < rect.x || x >= rect.x + rect.width || y < rect.y || y >= rect.y + rect.height) return std::nullopt;
    return std::pair{(x - rect.x) / rect.width, (y - rect.y) / rect.height};
}

}  // namespace VideoGeometry

void InputCapture::mouseMove(double x, double y, double viewWidth, double viewHeight,
                             const VideoGeometry::PixelGrid& grid) {
    auto at = VideoGeometry::position(x, y, drawnRect(viewWidth, viewHeight, grid), grid);
    if (!at || !send_) return;
    // Remembered for releaseAll(), which has no pointer position of its own.
    lastPosition_ = *at;
    post(InputEvent{MouseMove{at->first, at->second}});
}

void InputCapture::mouseButton(Button button, bool down, double x, double y, double viewWidth, double viewHeight,
                               int clickCount, const VideoGeometry::PixelGrid& grid) {
    if (!send_) return;
    auto number = static_cast<uint8_t>(button);
    // The host has nothing to release for a press it never got, or one released already (on focus loss).
    if (!down && !heldButtons_.contains(number)) return;
    auto drawn = drawnRect(viewWidth, viewHeight, grid);
    auto at = VideoGeometry::position(x, y, drawn, grid);
    // A drag may end outside the picture. Its release is moved to the nearest edge pixel, or the
    // host would keep the button down; a press out there is dropped.
    if (!at && !down) at = VideoGeometry::clampedPosition(x, y, drawn, grid);
    if (!at) return;
    if (down)
        heldButtons_.insert(number);
    else
        heldButtons_.erase(number);
    lastPosition_ = *at;
    post(InputEvent{MouseButton{number, down, at->first, at->second,
                                static_cast<uint8_t>(std::clamp(clickCount, 0, 255))}});
}

void InputCapture::scroll(double dx, double dy, bool precise) {
    double factor = precise ? 1 : 10;
    post(InputEvent{Scroll{static_cast<float>(dx * factor), static_cast<float>(dy * factor)}});
}

// Computed from the held keys on each call, so there is no separate modifier state to keep in
// step.
uint64_t InputCapture::flags() const {
    uint64_t flags = capsLock_ ? keys::capsLockFlag : 0;
    for (uint16_t code : heldKeys_) flags |= keys::modifierFlag(code);
    return flags;
}

void InputCapture::key(uint32_t linuxCode, bool down, std::optional<bool> capsLockBefore) {
    // Taken over even when nothing can be sent, so the Caps Lock state is right once sending
    // starts.
    if (capsLockBefore) capsLock_ = *capsLockBefore;
    if (!send_) return;
    auto code = keys::hostKeyCode(linuxCode);
    if (!code) return;
    // Caps Lock is sent as a state, not as a press and release: each press flips it and sends one
    // event whose down value is the new state. The physical release is ignored.
    if (*code == keys::hostCapsLock) {
        if (!down) return;
        capsLock_ = !capsLock_;
        post(InputEvent{Key{*code, capsLock_, flags()}});
        return;
    }
    if (down)
        heldKeys_.insert(*code);
    else
        heldKeys_.erase(*code);
    // Sent after the held set changed, so a modifier's press carries its own flag and its release
    // does not.
    post(InputEvent{Key{*code, down, flags() | keys::keyFlags(*code)}});
}

void InputCapture::releaseAll() {
    auto buttons = std::move(heldButtons_);
    heldButtons_.clear();
    if (!send_) {
        heldKeys_.clear();
        return;
    }
    // Ordinary keys first, then the modifiers, so no release reaches the host as a shortcut; each
    // release carries the flags of the keys still held.
    std::vector<uint16_t> order(heldKeys_.begin(), heldKeys_.end());
    std::stable_partition(order.begin(), order.end(), [](uint16_t code) { return !keys::modifierFlag(code); });
    for (uint16_t code : order) {
        // Removed before the event is built, so that flags() no longer counts this key.
        heldKeys_.erase(code);
        post(InputEvent{Key{code, false, flags() | keys::keyFlags(code)}});
    }
    for (uint8_t button : buttons)
        post(InputEvent{MouseButton{button, false, lastPosition_.first, lastPosition_.second, 1}});
}

// The distance is measured from the previous press, not the first of the series. With an interval
// of 400, presses at 1000, 1300 and 1650 in one place count 1, 2, 3, and one at 2100 starts again
// at 1.
int ClickCounter::press(int button, double x, double y, uint64_t timeMs, uint64_t intervalMs, double distance) {
    // The test that time has not gone backwards protects the unsigned subtraction after it, which
    // would otherwise wrap to a huge value.
    bool repeat = button == button_ && timeMs >= time_ && timeMs - time_ <= intervalMs &&
                  std::abs(x - x_) <= distance && std::abs(y - y_) <= distance;
    count_ = repeat ? count_ + 1 : 1;
    button_ = button;
    x_ = x, y_ = y, time_ = timeMs;
    return count_;
}

}  // namespace kelpo::viewer
