#pragma once
// The tests' own sound server: a private PulseAudio with one null sink (sound-server.sh), and a
// recording of what that sink plays (its monitor, through parec).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpo::test {

/// Starts the process's sound server on the first call and points PULSE_SERVER at it, so every sound
/// client the process opens from then on reaches it (call it before anything opens a sound device).
/// The server ends at the process's exit, or by itself a few seconds after a crash. Returns its
/// address; throws std::runtime_error when it does not start.
const std::string& soundServer();

/// Records what the sound server's null sink plays (48 kHz, stereo, interleaved 32-bit float) from
/// construction on. Throws std::runtime_error when the recorder cannot start.
class SinkRecording {
public:
    SinkRecording();
    ~SinkRecording();
    SinkRecording(const SinkRecording&) = delete;
    SinkRecording& operator=(const SinkRecording&) = delete;

    /// Waits until `enough` holds for the samples recorded so far, or `limit` passes; true when it holds.
    bool waitFor(const std::function<bool(const std::vector<float>&)>& enough,
                 std::chrono::steady_clock::duration limit);
    /// The samples recorded so far.
    std::vector<float> samples() const;

private:
    pid_t recorder_ = -1;
    int output_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::thread reader_;
};

}  // namespace kelpo::test
