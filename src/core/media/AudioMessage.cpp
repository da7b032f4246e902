/*
 * Builds and reads the payloads of the audio messages. The encoders pass theirs to frameMessage
 * and return the framed result, while decodePacket expects the bare payload.
 */
#include "core/media/AudioMessage.hpp"

#include "core/connection/Protocol.hpp"

namespace kelpo::AudioMessage {

AudioFormat opusFormat() {
    return AudioFormat{AudioFormat::Encoding::opus, static_cast<double>(sampleRate), channels, frameSamples, false};
}

Bytes encodeEnable(bool on) { return frameMessage(enable, Bytes{static_cast<uint8_t>(on ? 1 : 0)}); }

Bytes encodeFormat() {
    ByteWriter w;
    w.u8(1).u32(sampleRate).u8(channels).u16(frameSamples);
    return frameMessage(format, w.data);
}

Bytes encodePacket(uint64_t ptsMicros, ByteView opus) {
    ByteWriter w;
    // Reserves the 8-byte time plus the packet, so 160 Opus bytes make a 168-byte payload.
    w.reserve(8 + opus.size()).u64(ptsMicros).bytes(opus);
    return frameMessage(packet, w.data);
}

std::optional<Packet> decodePacket(ByteView payload) {
    if (payload.size() < 8) return std::nullopt;
    ByteReader r(payload);
    Packet p;
    p.ptsMicros = r.u64();
    p.opus = r.rest();
    return p;
}

}  // namespace kelpo::AudioMessage
