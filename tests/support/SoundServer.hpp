#pragma once
// The tests' own sound server: a private PulseAudio, or PipeWire with its PulseAudio server, with one
// null sink (sound-server.sh; KELPO_SOUND_SERVER names the kind), which a test can kill and start again
// on the same socket, and a recording of what that sink plays (its monitor, through parec).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.hpp"

namespace kelpo::test {

/// A sound server in a folder of its own, of the kind KELPO_SOUND_SERVER names when it starts. Making
/// one (not starting it) points PULSE_SERVER at its socket, so every sound client the process opens
/// from then on goes there, whether a server runs there yet or not. It ends with the object, or by
/// itself within a second or two of a crash.
class SoundServer {
public:
    /// The process's own, made on the first call and ended at the process's exit.
    static SoundServer& process();
    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    /// "unix:<folder>/native".
    const std::string& address() const { return address_; }
    /// Starts the server on its socket unless it runs, and returns once it answers. Throws
    /// std::runtime_error when it does not start.
    void start();
    /// Ends the server's processes with SIGKILL, as a crash would, and returns once they have gone. Its
    /// socket file stays, refusing connections, until the next start.
    void kill();
    /// The processes of the server last started, the one serving the socket first.
    std::vector<pid_t> pids();

private:
    std::mutex mutex_;
    TempFolder home_;
    std::string address_;
    std::vector<pid_t> pids_;
};

/// Starts the process's sound server unless it runs (call it before anything opens a sound device) and
/// returns its address. Throws std::runtime_error when it does not start.
const std::string& soundServer();

/// Records what the sound server's null sink plays (48 kHz, stereo, interleaved 32-bit float) from
/// construction on (it returns once the recording runs), until the server ends. Throws
/// std::runtime_error when the recorder cannot start.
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
