#pragma once
// Unicode helpers over ICU for file names: removing control and format characters, trimming, cutting
// to whole user-perceived characters, and a case-insensitive sort key. Pure functions, safe from any
// thread. Input that is not valid UTF-8 is read with U+FFFD in place of each ill-formed sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpo {

/// The text without any scalar of general category Cc or Cf and without the ASCII characters in `also`.
std::string removingControlAndFormat(std::string_view text, std::string_view also = {});

/// The text without space separators (Zs) and tabs at either end.
std::string trimmingSpacesAndTabs(std::string_view text);

/// The longest prefix of whole extended grapheme clusters that has at most `maxCharacters` clusters
/// and at most `maxBytes` bytes of UTF-8.
std::string prefixCharacters(std::string_view text, size_t maxCharacters, size_t maxBytes);

/// A key whose byte order sorts texts case-insensitively: lower-cased (root locale) and in NFC, so
/// canonically equivalent texts give the same key.
std::string caseInsensitiveSortKey(std::string_view text);

}  // namespace kelpo
