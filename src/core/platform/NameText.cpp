/*
 * Each function decodes its UTF-8 input to ICU's UTF-16 string, works on code points or grapheme
 * clusters there, and encodes the outcome back. Indexes and lengths inside therefore count UTF-16
 * units, while the byte limit applies to the encoded output.
 */
#include "core/platform/NameText.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kelpo {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    // fromUTF8 replaces each ill-formed sequence with U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Tab is named separately because its category is control, not space separator. Line breaks match
// neither test and stay.
bool isSpaceOrTab(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string removingControlAndFormat(std::string_view text, std::string_view also) {
    icu::UnicodeString in = fromUTF8(text);
    icu::UnicodeString out;
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        // A code point above U+FFFF takes two units, so the step depends on the one just read.
        i += U16_LENGTH(c);
        int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        // The ASCII test must come before the cast: U+012F cut to one byte would be 0x2F and pass
        // for "/".
        if (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos) continue;
        out.append(c);
    }
    return toUTF8(out);
}

std::string trimmingSpacesAndTabs(std::string_view text) {
    icu::UnicodeString in = fromUTF8(text);
    int32_t start = 0;
    int32_t end = in.length();
    while (start < end && isSpaceOrTab(in.char32At(start))) start += U16_LENGTH(in.char32At(start));
    while (end > start) {
        // Steps back over a whole code point, so a surrogate pair is never split.
        int32_t before = in.moveIndex32(end, -1);
        if (!isSpaceOrTab(in.char32At(before))) break;
        end = before;
    }
    return toUTF8(icu::UnicodeString(in, start, end - start));
}

std::string prefixCharacters(std::string_view text, size_t maxCharacters, size_t maxBytes) {
    icu::UnicodeString in = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return {};
    breaks->setText(in);
    std::string out;
    size_t count = 0;
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE && count < maxCharacters;
         start = end, end = breaks->next()) {
        std::string cluster = toUTF8(icu::UnicodeString(in, start, end - start));
        // Stops at the first cluster that does not fit, without trying later, shorter ones, so the
        // output stays a prefix. With maxBytes 4, "aéé" in composed form gives 1, then 3 bytes;
        // the next "é" would make 5, so "aé" is returned.
        if (out.size() + cluster.size() > maxBytes) break;
        out += cluster;
        ++count;
    }
    return out;
}

std::string caseInsensitiveSortKey(std::string_view text) {
    icu::UnicodeString lower = fromUTF8(text);
    lower.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return toUTF8(lower);
    // Normalizing comes last because lower-casing can itself produce a combining sequence, such as
    // U+0130 becoming "i" and U+0307. If ICU fails, the key is only lower-cased.
    icu::UnicodeString normalized = nfc->normalize(lower, status);
    return U_FAILURE(status) ? toUTF8(lower) : toUTF8(normalized);
}

}  // namespace kelpo
