/*
 * Converts bytes to and from plain text, base64, its URL variant and hex, and compares byte
 * strings without stopping at the first difference. The URL variant translates characters and
 * padding around the plain base64 functions, so the bit handling and the checks sit in one place.
 * The base64 and hex decoders return nothing for malformed input, not a partial result.
 */
#include "core/platform/Bytes.hpp"

#include <array>

namespace kelpo {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Characters outside it, '=' included, stay at -1, which the
// decoder reads as invalid.
constexpr std::array<int8_t, 256> makeBase64Table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kBase64Table = makeBase64Table();

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string stringOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Gathers the differing bits of all pairs, so the time taken does not show where the first
    // difference lies. `volatile` keeps the compiler from cutting the loop short. Unequal lengths
    // have already returned at once.
    volatile uint8_t acc = 0;
    for (size_t i = 0; i < a.size(); ++i) acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
    return acc == 0;
}

std::string base64(ByteView data) {
    std::string out;
    // Each group of three bytes, the last one possibly partial, takes four characters: 4 bytes
    // give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second with four zero bits at its end: 0x4D becomes
        // "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    size_t body = text.size() - padding;
    // A third '=' or padding in a group of fewer than two data characters is malformed.
    if (body > 0 && text[body - 1] == '=') return std::nullopt;
    if (padding > 0 && body % 4 < 2) return std::nullopt;
    Bytes out;
    out.reserve(body / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body; ++i) {
        int8_t v = kBase64Table[static_cast<uint8_t>(text[i])];
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of `acc` harmlessly, as at most the lowest 12 are still
        // needed. "TQ==" gives 19 and 16, so `acc` is 0x4D0; its upper eight bits are the byte
        // 0x4D and the last four are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string base64URL(ByteView data) {
    std::string s = base64(data);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::optional<Bytes> fromBase64URL(std::string_view text) {
    // Padding is put back before decoding, so input with or without it is accepted, as is the
    // standard alphabet. A length of one over a multiple of four would need three '=', which
    // `fromBase64` refuses.
    std::string s(text);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (s.size() % 4 != 0) s += '=';
    return fromBase64(s);
}

std::string hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    // Two digits make one byte, so an odd length is malformed; empty text gives empty bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half, in either letter case: "4d" and "4D" both give 77.
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}

// Uses the first six bytes, giving 12 digits; shorter data is shown whole.
std::string shortFingerprint(ByteView data) { return hex(data.first(std::min<size_t>(6, data.size()))); }

}  // namespace kelpo
