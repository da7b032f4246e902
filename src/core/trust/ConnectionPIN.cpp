/*
 * Turns PIN prompts, answers and verdicts into framed messages and reads the answer and verdict
 * payloads back. Numbers are clamped to the width of their field before they are cast, and the
 * answer is always brought to one fixed length, so its size doesn't reveal the PIN's.
 */
#include "core/trust/ConnectionPIN.hpp"

#include <algorithm>

#include "core/connection/Protocol.hpp"
#include "core/platform/Text.hpp"

namespace kelpo::ConnectionPIN {

namespace {
uint8_t clampByte(int64_t value) { return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255)); }

std::string trimmedNul(std::string text) {
    size_t start = text.find_first_not_of('\0');
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of('\0');
    return text.substr(start, end - start + 1);
}
}  // namespace

std::string normalized(std::string_view pin) { return trimmedWhitespace(pin); }

Bytes encodeRequired(int64_t attemptsLeft) { return frameMessage(required, Bytes{clampByte(attemptsLeft)}); }

Bytes encodeAnswer(std::string_view pin) {
    Bytes payload = bytesOf(normalized(pin));
    if (payload.size() > static_cast<size_t>(answerLength)) payload.resize(answerLength);
    // Fills up with spaces because decodeAnswer trims them again: "123456" travels as 6 bytes and
    // 250 spaces.
    payload.resize(answerLength, 0x20);
    return frameMessage(answer, payload);
}

std::string decodeAnswer(ByteView payload) {
    auto kept = payload.first(std::min<size_t>(payload.size(), answerLength));
    std::string text = decodeUTF8Lossy(kept);
    // Trim the union of whitespace and U+0000 at both ends.
    for (;;) {
        // One pass is not enough when the two kinds alternate: "1234 \0 " becomes "1234 " and
        // needs a second pass to lose that space.
        std::string next = trimmedNul(trimmedWhitespace(text));
        if (next == text) break;
        text = std::move(next);
    }
    return text;
}

Bytes encodeResult(bool ok, int64_t attemptsLeft, int64_t lockSeconds) {
    ByteWriter w;
    w.u8(ok ? 1 : 0).u8(clampByte(attemptsLeft)).u16(static_cast<uint16_t>(std::clamp<int64_t>(lockSeconds, 0, 65535)));
    return frameMessage(result, w.data);
}

std::optional<Result> decodeResult(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    // High byte first: 0x03 0x84 gives 3 * 256 + 132 = 900 seconds.
    return Result{payload[0] == 1, payload[1], (payload[2] << 8) | payload[3]};
}

}  // namespace kelpo::ConnectionPIN
