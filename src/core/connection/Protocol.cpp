#include "core/connection/Protocol.hpp"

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

void Deframer::push(ByteView bytes) {
    // Compact before growing: consumed bytes are dropped once they make up half the buffer, so each
    // byte is moved at most a constant number of times.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> Deframer::next() {
    size_t available = buffer_.size() - start_;
    if (available < 5) return std::nullopt;
    const uint8_t* p = buffer_.data() + start_;
    uint32_t length = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    if (int64_t{length} > maxMessageSize) throw ProtocolError::messageTooLarge(length);
    if (available < 5 + size_t{length}) return std::nullopt;
    Frame frame{p[0], Bytes(p + 5, p + 5 + length)};
    start_ += 5 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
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
