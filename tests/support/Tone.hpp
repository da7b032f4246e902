#pragma once
// Sound to play in tests and benchmarks: a tone in buffers of the player's size.

#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/media/AudioMessage.hpp"

namespace kelpo::test {

/// Frames in one buffer as the audio player writes them (20 ms).
inline constexpr int64_t toneBufferFrames = 960;

/// Buffer `index` of a 440 Hz tone at half scale, continuous from buffer to buffer.
inline PcmBuffer tone(int64_t index) {
    PcmBuffer pcm;
    for (int64_t i = 0; i < toneBufferFrames; ++i) {
        const double t = static_cast<double>(index * toneBufferFrames + i) / AudioMessage::sampleRate;
        const auto sample = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
        pcm.channels[0].push_back(sample);
        pcm.channels[1].push_back(sample);
    }
    return pcm;
}

}  // namespace kelpo::test
