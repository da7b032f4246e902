#pragma once
// The host's sound on this computer: the audio player's output on a Qt Multimedia sink (48 kHz stereo,
// 32-bit float, interleaved) on the default output device. The sink lives on a thread of its own, so
// the player's worker never waits for the main thread.

#include <memory>

#include "core/media/AudioPlayer.hpp"

namespace kelpo::viewer {

/// An output whose closures share one sink thread, a thread of the thread reaper: it ends once the last
/// closure has gone, on whichever thread that happens, and the reaper joins it, so the quit's wait
/// covers it. When no thread can start, the output plays nothing and reports each buffer played at
/// once. Needs a QCoreApplication.
AudioOutput qtAudioOutput();

}  // namespace kelpo::viewer
