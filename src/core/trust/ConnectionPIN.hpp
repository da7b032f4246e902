#pragma once
// The connection-PIN messages inside a session: the host's prompt (70), the viewer's answer (71) and
// the host's verdict (72), with the PIN limits the lock-out shares. Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/Bytes.hpp"

namespace kelpo::ConnectionPIN {

inline constexpr uint8_t required = 70;
inline constexpr uint8_t answer = 71;
inline constexpr uint8_t result = 72;
/// Shortest connection PIN a host application should allow; not checked here.
inline constexpr int minimumLength = 6;
/// Wrong PINs before a lock.
inline constexpr int maxAttempts = 5;
/// Length of that lock, in seconds.
inline constexpr double lockDuration = 900.0;
/// Exact payload length of an answer.
inline constexpr int answerLength = 256;

/// The PIN without whitespace and newlines at either end; inner characters stay.
std::string normalized(std::string_view pin);

/// Framed message 70; the count clamped to 0...255.
Bytes encodeRequired(int64_t attemptsLeft);
/// Framed message 71: the normalised PIN's UTF-8 cut after 256 bytes, padded with spaces to 256.
Bytes encodeAnswer(std::string_view pin);
/// The PIN of a message-71 payload (first 256 bytes, lossy UTF-8, trimmed of whitespace and NUL).
/// Never fails; may be empty.
std::string decodeAnswer(ByteView payload);
/// Framed message 72; attemptsLeft clamped to 0...255, lockSeconds to 0...65535.
Bytes encodeResult(bool ok, int64_t attemptsLeft, int64_t lockSeconds);

struct Result {
    bool ok = false;
    int attemptsLeft = 0;
    int lockSeconds = 0;
    bool operator==(const Result&) const = default;
};
/// The verdict of a message-72 payload; absent under 4 bytes. ok only for a first byte of 1.
std::optional<Result> decodeResult(ByteView payload);

}  // namespace kelpo::ConnectionPIN
