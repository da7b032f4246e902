/*
 * Wraps a libopus decoder whose state carries over from one packet to the next, so the packets of
 * a stream must pass through the same object in order. decode lets the codec write interleaved
 * floats into a local array, then splits them into one vector per channel.
 */
#include "core/media/OpusPacketDecoder.hpp"

#include <opus/opus.h>

#include <array>
#include <limits>

namespace kelpo {

struct OpusPacketDecoder::Codec {
    OpusDecoder* decoder = nullptr;
    ~Codec() { opus_decoder_destroy(decoder); }
};

std::unique_ptr<OpusPacketDecoder> OpusPacketDecoder::create() {
    auto codec = std::make_unique<Codec>();
    int error = OPUS_OK;
    codec->decoder = opus_decoder_create(AudioMessage::sampleRate, AudioMessage::channels, &error);
    if (error != OPUS_OK || codec->decoder == nullptr) return nullptr;
    return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(std::move(codec)));
}

OpusPacketDecoder::OpusPacketDecoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

OpusPacketDecoder::~OpusPacketDecoder() = default;

std::optional<PcmBuffer> OpusPacketDecoder::decode(ByteView packet) {
    if (packet.empty() || packet.size() > static_cast<size_t>(std::numeric_limits<opus_int32>::max())) {
        return std::nullopt;
    }
    // Room for 960 frames of two values, 1920 floats. The codec is told this limit in frames and
    // returns an error for a longer packet.
    std::array<float, AudioMessage::frameSamples * AudioMessage::channels> interleaved{};
    const int frames = opus_decode_float(codec_->decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                         interleaved.data(), AudioMessage::frameSamples, 0);
    if (frames <= 0) return std::nullopt;
    PcmBuffer pcm;
    for (auto& channel : pcm.channels) channel.resize(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        // Frame i lies at 2i and 2i + 1: frame 3 takes its left value from index 6 and its right
        // from 7.
        pcm.channels[0][static_cast<size_t>(i)] = interleaved[static_cast<size_t>(2 * i)];
        pcm.channels[1][static_cast<size_t>(i)] = interleaved[static_cast<size_t>(2 * i + 1)];
    }
    return pcm;
}

}  // namespace kelpo
