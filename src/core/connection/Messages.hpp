#pragma once
// Inner session messages: the shared number space and the codecs of video, capabilities, host status,
// clipboard and input. Builders return one whole frame; readers take a frame's payload. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/connection/Protocol.hpp"

namespace kelpo {

/// The fourteen core inner message numbers. Other features keep their numbers as their own constants.
enum class MessageType : uint8_t {
    videoFormat = 1,
    videoFrame = 2,
    videoFormatH264 = 3,
    capabilities = 20,
    hostStatus = 30,
    takenOver = 31,
    claim = 32,
    resumed = 33,
    clipboard = 40,
    mouseMove = 10,
    mouseButton = 11,
    key = 12,
    scroll = 13,
    text = 14,
};

/// The MessageType of a number, or nothing for any other number.
std::optional<MessageType> messageTypeFrom(uint8_t raw);

/// frameMessage with a MessageType's number.
Bytes frameMessage(MessageType type, ByteView payload);

enum class VideoCodec : uint8_t { hevc = 1, h264 = 2 };

/// The codec of a raw value, or nothing.
std::optional<VideoCodec> videoCodecFrom(uint8_t raw);

namespace VideoCodecs {
/// Host side: hevc when bit 1 of the capabilities byte is set, else h264 when bit 2 is, else nothing.
std::optional<VideoCodec> preferred(uint8_t capabilities);
}  // namespace VideoCodecs

/// Host status flags over one byte; unnamed bits are carried unchanged.
struct HostStatus {
    static constexpr uint8_t locked = 1;

    uint8_t rawValue = 0;

    bool isLocked() const { return (rawValue & locked) != 0; }
    /// Host side: frame 30 with the raw value.
    Bytes message() const;
    bool operator==(const HostStatus&) const = default;
};

struct MouseMove {
    float x = 0, y = 0;
};
struct MouseButton {
    uint8_t button = 0;  // 0 primary, 1 secondary, 2 other
    bool down = false;
    float x = 0, y = 0;
    uint8_t clickCount = 0;
};
struct Key {
    uint16_t code = 0;
    bool down = false;
    uint64_t flags = 0;
};
struct Scroll {
    float dx = 0, dy = 0;
};
struct Text {
    std::string text;
};

/// One input event from the viewer. Equality compares the case and every value (floats numerically).
struct InputEvent {
    using Value = std::variant<MouseMove, MouseButton, Key, Scroll, Text>;

    static constexpr float maxScrollDelta = 10000.0f;
    static constexpr int64_t maxTextBytes = 16'384;
    /// Bytes of typed text a viewer sends in one message.
    static constexpr size_t sentTextBytes = 4'096;

    Value value;

    /// Viewer side: the frame (types 10 to 14). Values are written unclamped; text is cut to its first
    /// 4,096 UTF-8 bytes regardless of character boundaries.
    Bytes encoded() const;

    /// Host side: nothing for a type other than 10 to 14; throws ProtocolError::truncated for a short
    /// payload. Clamps coordinates to 0...1 and scroll deltas to +-10000 (NaN becomes 0); text is cut by
    /// textPrefix and decoded with invalid sequences replaced.
    static std::optional<InputEvent> decode(uint8_t type, ByteView payload);

    /// A scroll delta as whole wheel steps: NaN gives 0; clamped to +-10000; halves away from zero.
    static int32_t wheelSteps(float delta);

    /// The longest prefix of at most 16,384 bytes that does not end inside a UTF-8 character.
    static Bytes textPrefix(ByteView data);

    bool operator==(const InputEvent& other) const;
};

namespace VideoMessage {
/// Host side: frame 1 (hevc) or 3 (h264): count u8, then per set length u16 and bytes.
/// The caller passes at most 255 sets of at most 65,535 bytes each.
Bytes format(const std::vector<Bytes>& parameterSets, VideoCodec codec);
/// Host side: frame 2: keyframe u8, pts u64, sample bytes.
Bytes frame(bool keyframe, uint64_t ptsMicros, ByteView sample);
/// Viewer side: frame 20 with the OR of the codecs' raw values (0 for none).
Bytes capabilities(const std::vector<VideoCodec>& codecs);

/// The parameter sets in order; throws ProtocolError::truncated when a count, length or set is missing.
std::vector<Bytes> parseFormat(ByteView payload);

struct ParsedFrame {
    bool keyframe = false;
    uint64_t ptsMicros = 0;
    Bytes sample;
};
/// Throws ProtocolError::truncated for fewer than 9 bytes.
ParsedFrame parseFrame(ByteView payload);
}  // namespace VideoMessage

namespace ClipboardMessage {
inline constexpr int64_t maxBytes = 1'048'576;
/// Frame 40 with the UTF-8 text; nothing when the text is empty or longer than maxBytes.
std::optional<Bytes> encode(const std::string& text);
/// Nothing when the payload is longer than maxBytes or not strictly valid UTF-8; empty gives "".
std::optional<std::string> decode(ByteView payload);
}  // namespace ClipboardMessage

}  // namespace kelpo
