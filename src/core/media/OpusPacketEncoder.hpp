#pragma once
// Host side: turns stereo float sample blocks into Opus packets (48 kHz, 2 channels, 20 ms packets,
// constant bit rate).

#include <memory>
#include <span>
#include <vector>

#include "core/platform/Bytes.hpp"

namespace kelpo {

class OpusPacketEncoder {
public:
    /// An encoder at the given bit rate (bits per second, passed to the codec unchanged), or null when
    /// the codec refuses the rate or cannot be made.
    static std::shared_ptr<OpusPacketEncoder> create(int bitRate);
    ~OpusPacketEncoder();

    OpusPacketEncoder(const OpusPacketEncoder&) = delete;
    OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

    /// Takes the first n frames of both channels, n the shorter length, and returns every whole Opus
    /// packet of 960 frames they complete, in order: none for n = 0 or while fewer than 960 frames have
    /// come in. Fewer than 960 frames wait for the next call, whatever the block size; a packet the codec
    /// fails on is left out. One caller at a time.
    std::vector<Bytes> encode(std::span<const float> left, std::span<const float> right);

private:
    struct Codec;
    explicit OpusPacketEncoder(std::unique_ptr<Codec> codec);

    std::unique_ptr<Codec> codec_;
    std::vector<float> pending_;  // interleaved frames not yet encoded
};

}  // namespace kelpo
