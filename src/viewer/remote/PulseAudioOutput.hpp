#pragma once
// The host's sound on this computer: the audio player's output as a playback stream (48 kHz stereo,
// 32-bit float, interleaved) on the desktop's sound server, through libpulse (PulseAudio, or PipeWire's
// PulseAudio server). The stream lives on a thread of its own, so the player's worker never waits for
// the server or the main thread.

#include <cstdint>
#include <functional>

#include "core/media/AudioPlayer.hpp"

namespace kelpo::viewer {

/// An output whose closures share one sink thread ("kelpo.audio.out"), a thread of the thread reaper:
/// it ends once the last closure has gone, on whichever thread that happens (its end only wakes the
/// thread: it starts no thread, waits for nothing and does not throw), and the reaper joins it, so the
/// quit's wait covers it.
///
/// start() returns at once, true while the thread runs; the thread then connects to the sound server
/// whenever one is there: on a server that goes away, or none at all, it tries again every second, so
/// sound comes back by itself. Buffers written while connecting wait for the stream; buffers written
/// while no server is there, or waiting when the server goes or the output stops, are reported played
/// at once (discarded). One line is logged when sound output is lost and one when it is back.
/// When no thread can start, the output plays nothing and reports each buffer played at once.
AudioOutput pulseAudioOutput();

namespace pulseAudioTesting {
/// Called on every sink thread each time it is about to wait for the server or a closure, after it has
/// run the commands it found. Empty to remove.
void setSinkWaitHook(std::function<void()> hook);
/// How many times sink threads have asked a server for the stream's timing, since the process started.
int64_t timingQuestions();
}  // namespace pulseAudioTesting

}  // namespace kelpo::viewer
