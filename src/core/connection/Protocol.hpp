#pragma once
// The one frame format (type byte, 32-bit big-endian payload length, payload) and the big-endian
// body writer and reader every message of every layer is built with. Plain values, one owner at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/connection/Errors.hpp"
#include "core/platform/Bytes.hpp"

namespace kelpo {

/// A frame: type byte, payload length as u32 big-endian, payload. Checks no limit.
Bytes frameMessage(uint8_t type, ByteView payload);

struct Frame {
    uint8_t type = 0;
    Bytes payload;
};

/// A frame read in place: the payload points into the Deframer that returned it.
struct FrameView {
    uint8_t type = 0;
    ByteView payload;
};

/// Splits one byte stream into frames. Cost is O(bytes): consumed bytes are dropped lazily by offset.
/// Its buffer is never zero-filled: bytes are written into it only by push() or by the caller after
/// prepare().
class Deframer {
public:
    static constexpr int64_t maxMessageSize = 16'777'216;

    Deframer() = default;
    Deframer(Deframer&&) noexcept = default;
    Deframer& operator=(Deframer&&) noexcept = default;

    /// Appends received bytes, any chunk size.
    void push(ByteView bytes);
    /// Room for `n` more bytes at the end of the stream, for a caller that produces them in place (an
    /// opened record); they count once commit(n) is called. Valid until the next call on the deframer.
    std::span<uint8_t> prepare(size_t n);
    /// Appends the first `n` bytes of the room prepare() gave.
    void commit(size_t n);
    /// The oldest complete frame, nothing while none is complete; throws ProtocolError::messageTooLarge
    /// as soon as a header announces more than maxMessageSize (the stream must then be dropped).
    std::optional<Frame> next();
    /// As next(), without copying the payload out: the view stays valid until the next call on the
    /// deframer.
    std::optional<FrameView> nextView();
    /// Bytes received and not yet returned as frames.
    size_t buffered() const { return end_ - start_; }

private:
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t start_ = 0;  // first byte not yet returned
    size_t end_ = 0;    // end of the received bytes
};

/// Append-only builder of a message body, big-endian.
class ByteWriter {
public:
    ByteWriter& u8(uint8_t v);
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    /// The IEEE-754 bit pattern, unchanged (NaN payloads and signed zero kept).
    ByteWriter& f32(float v);
    ByteWriter& bytes(ByteView v);
    ByteWriter& reserve(size_t n) {
        data.reserve(n);
        return *this;
    }

    Bytes data;
};

/// Cursor over one received body. Every failed read throws ProtocolError::truncated and moves nothing.
class ByteReader {
public:
    /// Reads `data` in place: the bytes must outlive the reader.
    explicit ByteReader(ByteView data) : data_(data) {}
    ByteReader(Bytes&&) = delete;

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    float f32();
    Bytes take(int64_t n);
    /// All bytes left (possibly none); the cursor moves to the end.
    Bytes rest();
    int64_t remaining() const { return static_cast<int64_t>(data_.size() - offset_); }
    int64_t offset() const { return static_cast<int64_t>(offset_); }

private:
    const uint8_t* need(size_t n);

    ByteView data_;
    size_t offset_ = 0;
};

}  // namespace kelpo
