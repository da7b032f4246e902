// The host's sound as the viewer receives it: a stream of audio packet messages (81), each read and its
// Opus packet decoded by one decoder, as the player does. Input: the frames the host sends.

#include <cstdlib>

#include "core/media/AudioMessage.hpp"
#include "core/media/OpusPacketDecoder.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoder = OpusPacketDecoder::create();
    if (!decoder) std::abort();
    for (const auto& frame : fuzz::frames(ByteView(data, size))) {
        if (frame.type != AudioMessage::packet) continue;
        const auto packet = AudioMessage::decodePacket(frame.payload);
        if (!packet) {
            if (frame.payload.size() >= 8) std::abort();
            continue;
        }
        if (packet->opus.empty() || packet->opus.size() > static_cast<size_t>(AudioMessage::maxPacketBytes)) continue;
        if (auto pcm = decoder->decode(packet->opus)) {
            if (pcm->frames() > AudioMessage::frameSamples || pcm->channels[1].size() != pcm->channels[0].size())
                std::abort();
        }
    }
    return 0;
}
