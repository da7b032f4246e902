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

std::optional<Bytes> OpusPacketEncoder::encode(std::span<const float> left, std::span<const float> right) {
    const size_t n = std::min(left.size(), right.size());
    if (n == 0) return std::nullopt;
    pending_.reserve(pending_.size() + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        pending_.push_back(left[i]);
        pending_.push_back(right[i]);
    }
    constexpr size_t packetValues = AudioMessage::frameSamples * AudioMessage::channels;
    if (pending_.size() < packetValues) return std::nullopt;

    Bytes packet(maxOutputBytes);
    const opus_int32 written = opus_encode_float(codec_->encoder, pending_.data(), AudioMessage::frameSamples,
                                                 packet.data(), maxOutputBytes);
    pending_.erase(pending_.begin(), pending_.begin() + packetValues);
    if (written <= 0) return std::nullopt;
    packet.resize(static_cast<size_t>(written));
    return packet;
}

}  // namespace kelpo
