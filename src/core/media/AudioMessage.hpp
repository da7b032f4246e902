#pragma once
// The audio messages of a session (stream description 80, Opus packet 81, on/off switch 82), the fixed
// stream parameters and the two audio formats both ends use. Pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// A description of an audio stream: what the encoder produces and what the player writes.
struct AudioFormat {
    enum class Encoding : uint8_t { opus, float32 };

    Encoding encoding = Encoding::float32;
    double sampleRate = 0;
    int channels = 0;
    /// Sample frames per packet: 960 for Opus, 1 for linear samples.
    int framesPerPacket = 0;
    /// One buffer per channel when false.
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;
};

/// Linear samples in the player's format (AudioMessage::pcmFormat): one float buffer per channel,
/// both of the same length.
struct PcmBuffer {
    std::array<std::vector<float>, 2> channels;

    int64_t frames() const { return static_cast<int64_t>(channels[0].size()); }
};

namespace AudioMessage {

/// Message numbers.
inline constexpr uint8_t format = 80;  // stream description, host to viewer
inline constexpr uint8_t packet = 81;  // one Opus packet, host to viewer
inline constexpr uint8_t enable = 82;  // audio on or off, viewer to host

inline constexpr int sampleRate = 48000;
inline constexpr int channels = 2;
/// Sample frames per Opus packet (20 ms at 48 kHz).
inline constexpr int frameSamples = 960;
/// Largest Opus packet a receiver accepts.
inline constexpr int maxPacketBytes = 65536;

/// The Opus stream: 48 kHz, 2 channels, 960 frames per packet. Built on every call.
AudioFormat opusFormat();
/// Linear samples: 32-bit float, 48 kHz, 2 channels, one buffer per channel.
inline constexpr AudioFormat pcmFormat{AudioFormat::Encoding::float32, 48000.0, 2, 1, false};

/// Frame 82 with the byte 1 (on) or 0 (off).
Bytes encodeEnable(bool on);
/// Frame 80 with its fixed payload: codec 1, rate 48000 (u32), channels 2, frames per packet 960 (u16).
Bytes encodeFormat();
/// Frame 81: the time as u64 big-endian, then the packet bytes unchanged.
Bytes encodePacket(uint64_t ptsMicros, ByteView opus);

struct Packet {
    uint64_t ptsMicros = 0;
    Bytes opus;
};
/// Reads a message-81 payload: the time and every remaining byte (possibly none) as the packet;
/// nothing for fewer than 8 bytes. The packet length is not checked here.
std::optional<Packet> decodePacket(ByteView payload);

}  // namespace AudioMessage
}  // namespace kelpo
