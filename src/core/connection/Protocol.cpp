/*
 * Turns messages into length-prefixed frames and a received byte stream back into frames, and
 * encodes and decodes the big-endian fields of their bodies. The Deframer keeps unread bytes
 * between start_ and end_ of one buffer: prepare and commit move end_, nextView moves start_, and
 * push and next are copying wrappers around them. In the reader, each access to the body goes
 * through need(), except rest(), which cannot run short.
 */
#include "core/connection/Protocol.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelpo {

Bytes frameMessage(uint8_t type, ByteView payload) {
    Bytes out;
    out.reserve(5 + payload.size());
    auto length = static_cast<uint32_t>(payload.size());
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(length >> 24));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::span<uint8_t> Deframer::prepare(size_t n) {
    const size_t live = end_ - start_;
    // With capacity 100, start_ 60 and end_ 90, asking for 20 moves the 30 live bytes to the
    // front. With start_ 20 instead, 70 bytes are live and only 20 consumed, so the buffer grows
    // to 200.
    if (capacity_ - end_ < n) {
        if (live + n <= capacity_ && start_ >= live) {
            // Compact: the bytes moved are no more than those already consumed, so each byte is moved
            // at most a constant number of times.
            std::memmove(buffer_.get(), buffer_.get() + start_, live);
        } else {
            // At least doubling keeps the total copying proportional to the bytes received, even
            // when they arrive in tiny chunks.
            const size_t capacity = std::max(live + n, 2 * capacity_);
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            if (live > 0) std::memcpy(grown.get(), buffer_.get() + start_, live);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        start_ = 0;
        end_ = live;
    }
    return {buffer_.get() + end_, n};
}

void Deframer::commit(size_t n) { end_ += std::min(n, capacity_ - end_); }

void Deframer::push(ByteView bytes) {
    // An empty push must not reach memcpy, as both pointers may then be null.
    if (bytes.empty()) return;
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<FrameView> Deframer::nextView() {
    const size_t available = end_ - start_;
    if (available < 5) return std::nullopt;
    const uint8_t* p = buffer_.get() + start_;
    uint32_t length = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    // Checked before waiting for the payload, so an oversized frame is never collected. start_ has
    // not moved, so a further call throws again.
    if (int64_t{length} > maxMessageSize) throw ProtocolError::messageTooLarge(length);
    if (available < 5 + size_t{length}) return std::nullopt;
    start_ += 5 + length;
    // Drained: the next bytes go to the front. The view's bytes stay where they are until then.
    if (start_ == end_) start_ = end_ = 0;
    // p still points at the old position, so resetting the offsets above does not disturb this
    // view. A later prepare() may overwrite or free those bytes.
    return FrameView{p[0], ByteView(p + 5, length)};
}

std::optional<Frame> Deframer::next() {
    auto view = nextView();
    if (!view) return std::nullopt;
    return Frame{view->type, Bytes(view->payload.begin(), view->payload.end())};
}

ByteWriter& ByteWriter::u8(uint8_t v) {
    data.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(uint16_t v) {
    data.push_back(static_cast<uint8_t>(v >> 8));
    data.push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }

ByteWriter& ByteWriter::bytes(ByteView v) {
    data.insert(data.end(), v.begin(), v.end());
    return *this;
}

const uint8_t* ByteReader::need(size_t n) {
    // offset_ never exceeds the size, so the subtraction cannot wrap, whereas offset_ + n could
    // for a huge n. Throwing before offset_ moves leaves the cursor where it was.
    if (data_.size() - offset_ < n) throw ProtocolError::truncated();
    const uint8_t* p = data_.data() + offset_;
    offset_ += n;
    return p;
}

uint8_t ByteReader::u8() { return *need(1); }

uint16_t ByteReader::u16() {
    const uint8_t* p = need(2);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ByteReader::u32() {
    const uint8_t* p = need(4);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t ByteReader::u64() {
    const uint8_t* p = need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

float ByteReader::f32() { return std::bit_cast<float>(u32()); }

Bytes ByteReader::take(int64_t n) {
    // Refused before the cast, which would turn a negative count into a huge size_t.
    if (n < 0) throw ProtocolError::truncated();
    const uint8_t* p = need(static_cast<size_t>(n));
    return Bytes(p, p + n);
}

Bytes ByteReader::rest() {
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(offset_), data_.end());
    offset_ = data_.size();
    return out;
}

}  // namespace kelpo
