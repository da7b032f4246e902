#pragma once
// The host's sound on this computer: the audio player's output on a Qt Multimedia sink (48 kHz stereo,
// 32-bit float, interleaved) on the default output device. The sink lives on a thread of its own, so
// the player's worker never waits for the main thread.

#include <memory>

#include "core/media/AudioPlayer.hpp"

namespace kelpo::viewer {

/// An output whose closures share one sink thread; the thread ends when the last closure goes, or, when
/// that happens on the sink thread itself, on a thread of the thread reaper. Needs a QCoreApplication.
AudioOutput qtAudioOutput();

}  // namespace kelpo::viewer
