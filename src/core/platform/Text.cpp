#include "core/platform/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

// ICU's UTF-8 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kelpo {

namespace {

constexpr std::string_view kFallbackName = "viewer";
constexpr int32_t kMaxNameCharacters = 64;
constexpr size_t kMaxNameBytes = 64;

// Decodes well-formed UTF-8 to code points; invalid sequences become U+FFFD (names are already text).
std::vector<UChar32> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        out.push_back(c);
    }
    return out;
}

// Walks UTF-8 one sequence at a time, each in a window of at most 4 bytes (U8_NEXT takes at most
// INT32_MAX): `visit(c, sequence)` gets each code point, or a negative c for each maximal ill-formed
// subsequence, and ends the walk by returning false. True when the walk reached the end.
template <class Visit>
bool walkUTF8(ByteView bytes, Visit visit) {
    const uint8_t* s = bytes.data();
    const size_t length = bytes.size();
    size_t i = 0;
    while (i < length) {
        UChar32 c = s[i];
        int32_t j = 1;
        if (c >= 0x80) {
            j = 0;
            U8_NEXT(s + i, j, static_cast<int32_t>(std::min<size_t>(4, length - i)), c);
        }
        if (!visit(c, bytes.subspan(i, static_cast<size_t>(j)))) return false;
        i += static_cast<size_t>(j);
    }
    return true;
}

bool isNameWhitespace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isTrimWhitespace(UChar32 c) {
    return u_charType(c) == U_SPACE_SEPARATOR || c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool showsNothing(UChar32 c) {
    if (c == 0x2800) return true;  // braille pattern blank: a symbol by category, drawn empty
    if (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    // Unassigned code points are not here: a character newer than the system's Unicode data shows (as a
    // glyph or a box). Prepended concatenation marks are format characters drawn with their digits.
    const int8_t type = u_charType(c);
    if (type == U_FORMAT_CHAR) return !u_hasBinaryProperty(c, UCHAR_PREPENDED_CONCATENATION_MARK);
    return type == U_CONTROL_CHAR || type == U_SURROGATE;
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Splits a text into extended grapheme clusters.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break rules, fall back to code points.
        for (int32_t i = 0; i < text.length();) {
            int32_t next = text.moveIndex32(i, 1);
            out.emplace_back(text, i, next - i);
            i = next;
        }
        return out;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.emplace_back(text, start, end - start);
    }
    return out;
}

std::vector<std::string> sanitizedCharacters(std::string_view name) {
    std::vector<UChar32> kept;
    for (UChar32 c : codePoints(name)) {
        int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        kept.push_back(c);
    }
    size_t first = 0;
    size_t last = kept.size();
    while (first < last && isNameWhitespace(kept[first])) ++first;
    while (last > first && isNameWhitespace(kept[last - 1])) --last;
    icu::UnicodeString text;
    for (size_t i = first; i < last; ++i) text.append(kept[i]);
    std::vector<std::string> chars;
    for (const auto& g : graphemes(text)) {
        if (static_cast<int32_t>(chars.size()) == kMaxNameCharacters) break;
        chars.push_back(toUTF8(g));
    }
    return chars;
}

}  // namespace

std::string sanitizedName(std::string_view name) {
    auto chars = sanitizedCharacters(name);
    if (chars.empty()) return std::string(kFallbackName);
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
}

std::string approvalName(std::string_view name) {
    auto chars = sanitizedCharacters(name);
    if (chars.empty()) return std::string(kFallbackName);
    std::string out;
    for (const auto& c : chars) {
        if (out.size() + c.size() > kMaxNameBytes) break;
        out += c;
    }
    return out.empty() ? std::string(kFallbackName) : out;
}

std::string trimmedWhitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isTrimWhitespace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !isTrimWhitespace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool isBlank(std::string_view text) {
    const ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return walkUTF8(bytes, [](UChar32 c, ByteView) { return c >= 0 && showsNothing(c); });
}

bool isValidUTF8(ByteView bytes) {
    return walkUTF8(bytes, [](UChar32 c, ByteView) { return c >= 0; });
}

std::string decodeUTF8Lossy(ByteView bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    // ICU's U8_NEXT stops after the maximal subpart of an ill-formed sequence (Unicode's "substitution of
    // maximal subparts"), so each one becomes exactly one U+FFFD.
    walkUTF8(bytes, [&out](UChar32 c, ByteView sequence) {
        if (c < 0) {
            out += kReplacement;
        } else {
            out.append(reinterpret_cast<const char*>(sequence.data()), sequence.size());
        }
        return true;
    });
    return out;
}

}  // namespace kelpo
