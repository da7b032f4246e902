#pragma once
// Decodes one Opus packet of the audio stream into linear float samples (48 kHz stereo).

#include <memory>
#include <optional>

#include "core/platform/Bytes.hpp"
#include "core/media/AudioMessage.hpp"

namespace kelpo {

class OpusPacketDecoder {
public:
    /// A decoder for 48 kHz stereo, or null when the codec cannot be made.
    static std::unique_ptr<OpusPacketDecoder> create();
    ~OpusPacketDecoder();

    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    /// The packet's samples, at most 960 frames; nothing for an empty or damaged packet, or one longer
    /// than 960 frames. One caller at a time.
    std::optional<PcmBuffer> decode(ByteView packet);

private:
    struct Codec;
    explicit OpusPacketDecoder(std::unique_ptr<Codec> codec);

    std::unique_ptr<Codec> codec_;
};

}  // namespace kelpo
