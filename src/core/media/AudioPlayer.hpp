#pragma once
// Plays the host's sound: decodes Opus packets one at a time on its own serial worker
// ("kelpo.audio.play") and writes the samples to a sound output, keeping at most about 200 ms waiting.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/platform/Bytes.hpp"
#include "core/platform/SerialQueue.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/media/OpusPacketDecoder.hpp"

namespace kelpo {

/// Where the player's samples go (AudioMessage::pcmFormat). Each is called on the player's worker.
struct AudioOutput {
    /// Starts the device; false when it cannot start (the player tries again with the next packet).
    std::function<bool()> start;
    /// Stops the device; buffers not yet played may be discarded.
    std::function<void()> stop;
    /// Schedules one buffer after those already written. `played` is called once, from any thread,
    /// when the buffer has finished playing or was discarded.
    std::function<void(PcmBuffer pcm, std::function<void()> played)> write;
};

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
public:
    /// Limit of sample frames written and not yet played (200 ms at 48 kHz).
    static constexpr int64_t maxQueuedFrames = 9600;

    /// A player that writes to `output`; nothing is started until a packet decodes.
    static std::shared_ptr<AudioPlayer> create(AudioOutput output);

    /// Takes one Opus packet; ignores an empty one and one over AudioMessage::maxPacketBytes. Returns at
    /// once; decoding runs later on the worker, which holds the player until then. While
    /// maxQueuedFrames or more are waiting a packet is dropped undecoded; any failure drops the one
    /// packet silently. Safe from any thread.
    void play(ByteView packet);
    /// Stops the output and forgets the waiting count; the next decoded packet starts it again. Returns
    /// at once. Safe from any thread.
    void stop();
    /// Blocks until the work queued before the call has run. Not from the output's closures.
    void waitUntilIdle();

private:
    explicit AudioPlayer(AudioOutput output);
    void handle(const Bytes& packet);
    void played(uint64_t generation, int64_t frames);

    AudioOutput output_;
    // Worker state: touched only on queue_.
    std::unique_ptr<OpusPacketDecoder> decoder_;
    int64_t queuedFrames_ = 0;
    bool started_ = false;
    uint64_t generation_ = 0;  // bumped by stop(): completions of earlier buffers no longer count
    SerialQueue queue_{"kelpo.audio.play"};  // last member: destroyed first
};

}  // namespace kelpo
