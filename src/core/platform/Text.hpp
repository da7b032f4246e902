#pragma once
// Unicode text helpers over ICU: name cleaning, whitespace trimming, blank texts and UTF-8 checks.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// Cleans a name received from another device for display and comparison: removes control and
/// format characters (Cc, Cf), trims Zs and tab at both ends, keeps the first 64 user-perceived
/// characters; "viewer" when nothing is left. Never empty.
std::string sanitizedName(std::string_view name);

/// sanitizedName, then whole characters only while the result fits in 64 bytes of UTF-8;
/// "viewer" when not even the first character fits. Never empty.
std::string approvalName(std::string_view name);

/// Removes, at both ends only, Unicode space separators, tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
std::string trimmedWhitespace(std::string_view text);

/// True when no code point of the text shows anything: each is white space (White_Space), a control,
/// format or surrogate code point (Cc, Cf but the prepended concatenation marks, Cs), default-ignorable
/// (the Hangul fillers, variation selectors, reserved ignorables...), or U+2800, the braille cell without
/// dots. Unassigned code points and noncharacters show (a newer character than the system knows). An
/// ill-formed sequence is not blank: it shows as U+FFFD. True for the empty text.
bool isBlank(std::string_view text);

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool isValidUTF8(ByteView bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

/// Decodes UTF-8, putting one U+FFFD in place of each maximal ill-formed subsequence.
std::string decodeUTF8Lossy(ByteView bytes);

}  // namespace kelpo
