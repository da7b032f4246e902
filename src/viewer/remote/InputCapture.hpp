#pragma once
// Turns local mouse, scroll and key input over the video view into the host's input events. Positions
// are view points with the origin at the top left; the view's toolkit code feeds them in. Nothing here
// knows the session: events go to the `send` hook, and without a hook nothing is sent. Main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/connection/Messages.hpp"

namespace kelpo::viewer {

namespace VideoGeometry {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

/// The largest rectangle of the video's aspect ratio centred in a view of the given size.
Rect aspectFit(double videoWidth, double videoHeight, double viewWidth, double viewHeight);

/// Where a view's pixels lie: its device pixel ratio and its top left corner in device pixels of its
/// window, a fraction at fractional ratios (a view 37 points down lies 55.5 pixels down at 1.5).
struct PixelGrid {
    double ratio = 1;
    double x = 0, y = 0;
};

/// A rectangle of whole device pixels of the window.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

/// Where a rectangle of view points is drawn: each of its edges on the nearest pixel boundary (a half
/// goes down and right), as the painter places the edges of what it fills.
PixelRect drawnRect(const Rect& rect, const PixelGrid& grid);

/// The device pixel under a view point (origin top left), taken at its centre, in the drawn picture:
/// x from 0 to 1 to the right, y from 0 to 1 down. Nothing for an empty picture or a pixel outside it.
std::optional<std::pair<float, float>> position(double x, double y, const PixelRect& drawn, const PixelGrid& grid);

/// The same with the pixel moved to the nearest one of the picture; nothing for an empty picture.
std::optional<std::pair<float, float>> clampedPosition(double x, double y, const PixelRect& drawn,
                                                       const PixelGrid& grid);

/// A drop point (origin top left) in the picture, 0 to 1 from the top left, y not flipped; nothing for
/// an empty rectangle or a point outside it (its right and bottom edges are outside).
std::optional<std::pair<double, double>> normalized(double x, double y, const Rect& rect);

}  // namespace VideoGeometry

class InputCapture {
public:
    using Send = std::function<void(const InputEvent&)>;

    enum class Button : uint8_t { primary = 0, secondary = 1, other = 2 };

    /// The hook; replaces the previous one.
    void setSend(Send send) { send_ = std::move(send); }
    bool hasSend() const { return static_cast<bool>(send_); }
    /// The video's size (only its aspect ratio counts); 16 x 9 until set.
    void setVideoSize(double width, double height) { videoWidth_ = width, videoHeight_ = height; }
    std::pair<double, double> videoSize() const { return {videoWidth_, videoHeight_}; }
    VideoGeometry::Rect videoRect(double viewWidth, double viewHeight) const {
        return VideoGeometry::aspectFit(videoWidth_, videoHeight_, viewWidth, viewHeight);
    }
    /// The device pixels the picture is drawn on in a view of that size on `grid`.
    VideoGeometry::PixelRect drawnRect(double viewWidth, double viewHeight, const VideoGeometry::PixelGrid& grid) const {
        return VideoGeometry::drawnRect(videoRect(viewWidth, viewHeight), grid);
    }

    // Pointer positions are view points on `grid`; each is sent as the centre of its device pixel in
    // the drawn picture, so every pixel of the picture and no pixel of the bars sends input.

    /// Pointer moved (with or without a button held); nothing outside the picture.
    void mouseMove(double x, double y, double viewWidth, double viewHeight, const VideoGeometry::PixelGrid& grid = {});
    /// A button pressed or released. `clickCount` is clamped to 0...255. A release is sent only for a
    /// button held down on the host (its press was sent and not released yet); outside the picture it
    /// is sent at the nearest pixel of the picture, so no button stays down on the host.
    void mouseButton(Button button, bool down, double x, double y, double viewWidth, double viewHeight,
                     int clickCount, const VideoGeometry::PixelGrid& grid = {});
    /// Scroll deltas; line steps (wheels) count 10 each, pixel deltas (trackpads) 1. Sent wherever the
    /// pointer is.
    void scroll(double dx, double dy, bool precise);
    /// A key by its Linux key code; keys the host has no code for are ignored. `capsLockBefore` is the
    /// keyboard's lock state before the key, when the event tells it; otherwise the lock is the last
    /// one known, toggled by each caps lock press. Its press sends down when the lock turns on and up
    /// when it turns off; its release is ignored.
    void key(uint32_t linuxCode, bool down, std::optional<bool> capsLockBefore = std::nullopt);
    /// Releases every key and button still held down on the host (the view lost focus, Control went
    /// off).
    void releaseAll();

    /// The host's modifier flags now (a key's event adds keys::keyFlags of that key).
    uint64_t flags() const;

private:
    void post(InputEvent event) const {
        if (send_) send_(event);
    }

    Send send_;
    double videoWidth_ = 16, videoHeight_ = 9;
    std::set<uint16_t> heldKeys_;
    std::set<uint8_t> heldButtons_;
    bool capsLock_ = false;
    std::pair<float, float> lastPosition_{0.5f, 0.5f};
};

/// Counts the clicks of one button: a press within the interval and distance of the previous press of
/// the same button adds one, any other press starts again at 1.
class ClickCounter {
public:
    /// The count of a press at `timeMs`.
    int press(int button, double x, double y, uint64_t timeMs, uint64_t intervalMs, double distance = 5);
    /// The count of the last press (for its release).
    int current() const { return count_; }

private:
    int button_ = -1;
    int count_ = 0;
    double x_ = 0, y_ = 0;
    uint64_t time_ = 0;
};

}  // namespace kelpo::viewer
