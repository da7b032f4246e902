/*
 * Carries each packet from the caller's thread to the serial worker, where handle decodes it and
 * writes the samples to the output, and played lowers the waiting count once the output reports a
 * buffer done. The decoder, the started flag, the count and the generation need no lock because
 * only jobs on queue_ use them.
 */
#include "core/media/AudioPlayer.hpp"

namespace kelpo {

std::shared_ptr<AudioPlayer> AudioPlayer::create(AudioOutput output) {
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(output)));
}

AudioPlayer::AudioPlayer(AudioOutput output) : output_(std::move(output)) {}

void AudioPlayer::play(ByteView packet) {
    if (packet.empty() || packet.size() > static_cast<size_t>(AudioMessage::maxPacketBytes)) return;
    queue_.async([self = shared_from_this(), copy = Bytes(packet.begin(), packet.end())] { self->handle(copy); });
}

void AudioPlayer::stop() {
    queue_.async([self = shared_from_this()] {
        if (self->output_.stop) self->output_.stop();
        self->started_ = false;
        self->queuedFrames_ = 0;
        ++self->generation_;
    });
}

void AudioPlayer::waitUntilIdle() { queue_.sync(); }

void AudioPlayer::handle(const Bytes& packet) {
    if (!decoder_) {
        decoder_ = OpusPacketDecoder::create();
        if (!decoder_) return;
    }
    // Tested before this packet is counted: with 960-frame packets, ten fill the limit and the
    // eleventh is dropped.
    if (queuedFrames_ >= maxQueuedFrames) return;
    auto pcm = decoder_->decode(packet);
    if (!pcm || pcm->frames() == 0) return;
    if (!started_) {
        if (!output_.start || !output_.start()) return;
        started_ = true;
    }
    const int64_t frames = pcm->frames();
    queuedFrames_ += frames;
    std::weak_ptr<AudioPlayer> weak = weak_from_this();
    // The completion may come on another thread, so it only posts a job to the worker. Its weak
    // pointer keeps a buffer held by the output from keeping the player alive.
    output_.write(std::move(*pcm), [weak, generation = generation_, frames] {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, generation, frames] {
                if (auto player = weak.lock()) player->played(generation, frames);
            });
        }
    });
}

void AudioPlayer::played(uint64_t generation, int64_t frames) {
    if (generation == generation_) queuedFrames_ -= frames;
}

}  // namespace kelpo
