#pragma once
// Locale-aware text over ICU: Unicode lower-casing and dates formatted from a skeleton for the
// user's locale and local time zone. Pure functions, safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace kelpo {

/// The Unicode default lower-case mapping of UTF-8 text (locale-independent).
std::string lowercased(std::string_view text);

/// The date formatted with the pattern the default locale gives for an ICU skeleton such as
/// "d MMM HH:mm", in the local time zone. The locale's hour ("j", "J") is 24-hour in the C/POSIX locale.
std::string localizedDate(std::chrono::system_clock::time_point date, std::string_view skeleton);
std::string localizedDate(std::chrono::sys_seconds date, std::string_view skeleton);

}  // namespace kelpo
