/*
 * Converts session messages between typed values and frames. Builders write their fields into a
 * payload and pass it, with a message number, to frameMessage; readers take the payload of a frame
 * that has already been split off and return the typed value. Numbers from input events are
 * clamped when read, not when written, so the receiving end does not depend on the sender for
 * their range. Nothing here keeps state between calls, but each builder and its reader must agree
 * on field order and widths.
 */
#include "core/connection/Messages.hpp"

#include <cmath>

#include "core/platform/Overloaded.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {

// The NaN test is needed because every comparison with NaN is false, which would let it through to
// the final return. Infinities end at 0 or 1.
float clampUnit(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

float clampScroll(float v) {
    if (std::isnan(v)) return 0.0f;
    if (v <= -InputEvent::maxScrollDelta) return -InputEvent::maxScrollDelta;
    if (v > InputEvent::maxScrollDelta) return InputEvent::maxScrollDelta;
    return v;
}


}  // namespace

// The numbers have gaps, so a range check would not do. A new MessageType must also be added to
// this list, or its number is treated as unknown.
std::optional<MessageType> messageTypeFrom(uint8_t raw) {
    switch (raw) {
    case 1: case 2: case 3: case 10: case 11: case 12: case 13: case 14:
    case 20: case 30: case 31: case 32: case 33: case 40:
        return static_cast<MessageType>(raw);
    default:
        return std::nullopt;
    }
}

// The cast selects the uint8_t overload; without it this function would call itself.
Bytes frameMessage(MessageType type, ByteView payload) { return frameMessage(static_cast<uint8_t>(type), payload); }

std::optional<VideoCodec> videoCodecFrom(uint8_t raw) {
    if (raw == 1 || raw == 2) return static_cast<VideoCodec>(raw);
    return std::nullopt;
}

// Codec values double as bit masks, so each must stay a single bit. Capabilities 3 has both bits
// set and gives hevc, because that is tested first.
std::optional<VideoCodec> VideoCodecs::preferred(uint8_t capabilities) {
    if (capabilities & static_cast<uint8_t>(VideoCodec::hevc)) return VideoCodec::hevc;
    if (capabilities & static_cast<uint8_t>(VideoCodec::h264)) return VideoCodec::h264;
    return std::nullopt;
}

Bytes HostStatus::message() const {
    uint8_t raw = rawValue;
    return frameMessage(MessageType::hostStatus, ByteView(&raw, 1));
}

// The visitor does two jobs: it appends the fields to w and returns the matching type. The frame
// can therefore be built only after the visit.
Bytes InputEvent::encoded() const {
    ByteWriter w;
    MessageType type = std::visit(
        Overloaded{
            [&](const MouseMove& e) {
                w.f32(e.x).f32(e.y);
                return MessageType::mouseMove;
            },
            [&](const MouseButton& e) {
                w.u8(e.button).u8(e.down ? 1 : 0).f32(e.x).f32(e.y).u8(e.clickCount);
                return MessageType::mouseButton;
            },
            [&](const Key& e) {
                w.u16(e.code).u8(e.down ? 1 : 0).u64(e.flags);
                return MessageType::key;
            },
            [&](const Scroll& e) {
                w.f32(e.dx).f32(e.dy);
                return MessageType::scroll;
            },
            [&](const Text& e) {
                size_t n = std::min(e.text.size(), sentTextBytes);
                w.bytes(ByteView(reinterpret_cast<const uint8_t*>(e.text.data()), n));
                return MessageType::text;
            },
        },
        value);
    return frameMessage(type, w.data);
}

// Fields are read in the order encoded() writes them. Bytes after the last field are ignored.
std::optional<InputEvent> InputEvent::decode(uint8_t type, ByteView payload) {
    // Each case sets its alternative inside the one result. A temporary InputEvent moved into the
    // optional has its variant's move visit every alternative, and GCC 12 at -O2 with sanitizers then
    // takes the Text alternative's string of a MouseMove or Scroll for uninitialized.
    std::optional<InputEvent> event;
    ByteReader r(payload);
    switch (type) {
    case static_cast<uint8_t>(MessageType::mouseMove): {
        float x = r.f32();
        float y = r.f32();
        event.emplace().value = MouseMove{clampUnit(x), clampUnit(y)};
        break;
    }
    case static_cast<uint8_t>(MessageType::mouseButton): {
        uint8_t button = r.u8();
        bool down = r.u8() != 0;
        float x = r.f32();
        float y = r.f32();
        uint8_t clicks = r.u8();
        event.emplace().value = MouseButton{button, down, clampUnit(x), clampUnit(y), clicks};
        break;
    }
    case static_cast<uint8_t>(MessageType::key): {
        uint16_t code = r.u16();
        bool down = r.u8() != 0;
        uint64_t flags = r.u64();
        event.emplace().value = Key{code, down, flags};
        break;
    }
    case static_cast<uint8_t>(MessageType::scroll): {
        float dx = r.f32();
        float dy = r.f32();
        event.emplace().value = Scroll{clampScroll(dx), clampScroll(dy)};
        break;
    }
    // Text has no fixed fields, so it cannot be too short: an empty payload gives an event with
    // empty text.
    case static_cast<uint8_t>(MessageType::text):
        event.emplace().value = Text{decodeUTF8Lossy(textPrefix(payload))};
        break;
    default:
        break;
    }
    return event;
}

// NaN must be caught first, since fmin and fmax return their other operand and would turn it into
// 10000. Clamping before the cast matters because converting an out-of-range float to an integer
// is undefined. 2.5 gives 3 and -2.5 gives -3.
int32_t InputEvent::wheelSteps(float delta) {
    if (std::isnan(delta)) return 0;
    float clamped = std::fmax(-maxScrollDelta, std::fmin(maxScrollDelta, delta));
    return static_cast<int32_t>(std::round(clamped));
}

Bytes InputEvent::textPrefix(ByteView data) {
    auto limit = static_cast<size_t>(maxTextBytes);
    if (data.size() <= limit) return Bytes(data.begin(), data.end());
    size_t end = limit;
    // data[end] is the first byte left out; if it is a continuation byte, the cut falls inside a
    // character. With a three-byte character at offsets 16383 to 16385, end moves from 16384 to
    // 16383 and the whole character is dropped. A UTF-8 character has at most three continuation
    // bytes, so invalid input loses no more than three extra bytes.
    for (int steps = 0; steps < 3 && (data[end] & 0xC0) == 0x80; ++steps) --end;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Equal indexes guarantee that each std::get below finds its alternative and cannot throw. An
// event holding a NaN is unequal even to itself.
bool InputEvent::operator==(const InputEvent& other) const {
    if (value.index() != other.value.index()) return false;
    return std::visit(
        Overloaded{
            [&](const MouseMove& a) {
                const auto& b = std::get<MouseMove>(other.value);
                return a.x == b.x && a.y == b.y;
            },
            [&](const MouseButton& a) {
                const auto& b = std::get<MouseButton>(other.value);
                return a.button == b.button && a.down == b.down && a.x == b.x && a.y == b.y &&
                       a.clickCount == b.clickCount;
            },
            [&](const Key& a) {
                const auto& b = std::get<Key>(other.value);
                return a.code == b.code && a.down == b.down && a.flags == b.flags;
            },
            [&](const Scroll& a) {
                const auto& b = std::get<Scroll>(other.value);
                return a.dx == b.dx && a.dy == b.dy;
            },
            [&](const Text& a) { return a.text == std::get<Text>(other.value).text; },
        },
        value);
}

Bytes VideoMessage::format(const std::vector<Bytes>& parameterSets, VideoCodec codec) {
    ByteWriter w;
    // The casts keep only the low bits: 256 sets would be written with a count of 0, hence the
    // limits on the caller.
    w.u8(static_cast<uint8_t>(parameterSets.size()));
    for (const auto& set : parameterSets) w.u16(static_cast<uint16_t>(set.size())).bytes(set);
    return frameMessage(codec == VideoCodec::hevc ? MessageType::videoFormat : MessageType::videoFormatH264, w.data);
}

Bytes VideoMessage::frame(bool keyframe, uint64_t ptsMicros, ByteView sample) {
    ByteWriter w;
    // 9 is the keyframe byte plus the eight bytes of the timestamp.
    w.reserve(9 + sample.size());
    w.u8(keyframe ? 1 : 0).u64(ptsMicros).bytes(sample);
    return frameMessage(MessageType::videoFrame, w.data);
}

Bytes VideoMessage::capabilities(const std::vector<VideoCodec>& codecs) {
    uint8_t bits = 0;
    for (auto c : codecs) bits |= static_cast<uint8_t>(c);
    return frameMessage(MessageType::capabilities, ByteView(&bits, 1));
}

// A count of 0 gives an empty list, and bytes after the last set are ignored.
std::vector<Bytes> VideoMessage::parseFormat(ByteView payload) {
    ByteReader r(payload);
    uint8_t count = r.u8();
    std::vector<Bytes> sets;
    sets.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t length = r.u16();
        sets.push_back(r.take(length));
    }
    return sets;
}

VideoMessage::ParsedFrame VideoMessage::parseFrame(ByteView payload) {
    ByteReader r(payload);
    ParsedFrame f;
    f.keyframe = r.u8() != 0;
    f.ptsMicros = r.u64();
    // The sample has no length field; it is whatever follows the first 9 bytes, possibly nothing.
    f.sample = r.rest();
    return f;
}

// The limit counts bytes, not characters. The text is not checked for valid UTF-8 here, though
// decode() returns nothing for such a payload.
std::optional<Bytes> ClipboardMessage::encode(const std::string& text) {
    if (text.empty() || static_cast<int64_t>(text.size()) > maxBytes) return std::nullopt;
    return frameMessage(MessageType::clipboard, bytesOf(text));
}

std::optional<std::string> ClipboardMessage::decode(ByteView payload) {
    // Size is tested first, so an oversized payload is turned down without scanning it.
    if (static_cast<int64_t>(payload.size()) > maxBytes || !isValidUTF8(payload)) return std::nullopt;
    return stringOf(payload);
}

}  // namespace kelpo
