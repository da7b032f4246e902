#pragma once
// The demo host's moving picture: drifting colour bands, a square bouncing across them, a bar that
// fills once a second, and a cross where the viewer's pointer last was.

#include <cstdint>
#include <optional>

#include "core/media/VideoEncoder.hpp"

namespace kelpo::demo {

struct PointerMark {
    float x = 0, y = 0;  // fractions of the picture, 0...1
    bool pressed = false;
};

/// Draws picture number `index` (at `framesPerSecond`) into `picture`, whose size it keeps.
void drawDemoPicture(YuvPicture& picture, int64_t index, int framesPerSecond, std::optional<PointerMark> pointer);

}  // namespace kelpo::demo
