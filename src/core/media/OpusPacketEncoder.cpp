/*
 * Cuts sample blocks of varying size into packets of a fixed length. encode appends both channels
 * interleaved to pending_, encodes from its front while a whole packet is there, then erases what
 * was used. Both pending_ and the codec's state carry over between calls, so one encoder must
 * serve one stream, in order.
 */
#include "core/media/OpusPacketEncoder.hpp"

#include <opus/opus.h>

#include <algorithm>

#include "core/media/AudioMessage.hpp"

namespace kelpo {

namespace {
constexpr int maxOutputBytes = 1500;
}

struct OpusPacketEncoder::Codec {
    OpusEncoder* encoder = nullptr;
    ~Codec() { opus_encoder_destroy(encoder); }
};

std::shared_ptr<OpusPacketEncoder> OpusPacketEncoder::create(int bitRate) {
    auto codec = std::make_unique<Codec>();
    int error = OPUS_OK;
    codec->encoder = opus_encoder_create(AudioMessage::sampleRate, AudioMessage::channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || codec->encoder == nullptr) return nullptr;
    if (opus_encoder_ctl(codec->encoder, OPUS_SET_BITRATE(bitRate)) != OPUS_OK) return nullptr;
    if (opus_encoder_ctl(codec->encoder, OPUS_SET_VBR(0)) != OPUS_OK) return nullptr;
    return std::shared_ptr<OpusPacketEncoder>(new OpusPacketEncoder(std::move(codec)));
}

OpusPacketEncoder::OpusPacketEncoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

OpusPacketEncoder::~OpusPacketEncoder() = default;

std::vector<Bytes> OpusPacketEncoder::encode(std::span<const float> left, std::span<const float> right) {
    const size_t n = std::min(left.size(), right.size());
    std::vector<Bytes> packets;
    if (n == 0) return packets;
    pending_.reserve(pending_.size() + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        pending_.push_back(left[i]);
        pending_.push_back(right[i]);
    }
    constexpr size_t packetValues = AudioMessage::frameSamples * AudioMessage::channels;
    size_t used = 0;
    // Only the offset moves inside the loop, so the leftover is shifted once at the end. With 2500
    // frames pending (5000 values), two packets use 3840 values and 1160 values, or 580 frames,
    // stay.
    for (; pending_.size() - used >= packetValues; used += packetValues) {
        Bytes packet(maxOutputBytes);
        const opus_int32 written = opus_encode_float(codec_->encoder, pending_.data() + used,
                                                     AudioMessage::frameSamples, packet.data(), maxOutputBytes);
        // The loop step still runs after this, so the samples of a failed packet count as used and
        // are not tried again.
        if (written <= 0) continue;
        packet.resize(static_cast<size_t>(written));
        packets.push_back(std::move(packet));
    }
    // Less than one packet stays for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return packets;
}

}  // namespace kelpo
