#pragma once
// Byte strings and the byte functions every layer shares: constant-time comparison, base64, base64url,
// lower-case hex and the short fingerprint. Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

/// Bytes of a text, unchanged.
Bytes bytesOf(std::string_view text);
/// A text holding the bytes unchanged (not checked as UTF-8).
std::string stringOf(ByteView bytes);

/// Equality whose running time depends only on the lengths; different lengths give false at once.
bool constantTimeEqual(ByteView a, ByteView b);

/// Standard base64 (RFC 4648 section 4) with padding, no line breaks.
std::string base64(ByteView data);
/// Strict standard base64: only the alphabet and trailing padding, length a multiple of 4; nothing otherwise.
std::optional<Bytes> fromBase64(std::string_view text);

/// base64url without padding.
std::string base64URL(ByteView data);
/// The reverse of base64URL, tolerant of padding and of the standard alphabet; nothing when invalid.
std::optional<Bytes> fromBase64URL(std::string_view text);

/// Lower-case hex, two digits per byte, no separator.
std::string hex(ByteView data);
/// Strict reverse of hex: even length, digits 0-9 a-f A-F only; the empty text gives empty bytes.
std::optional<Bytes> fromHex(std::string_view text);

/// The first six bytes (fewer when shorter) as lower-case hex.
std::string shortFingerprint(ByteView data);

}  // namespace kelpo
