#pragma once
// The value conventions of the private list files: dates as ISO-8601 text in UTC with whole seconds,
// byte strings as standard base64 text, optional members left out when unset. Pure functions, safe
// from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// A point in time as the records of this library keep it.
using TimePoint = std::chrono::system_clock::time_point;

/// "2025-01-31T09:15:00Z": UTC, whole seconds (a fraction is dropped, rounding down).
std::string isoDate(TimePoint date);
/// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or a "+HH:MM"/"-HH:MM" offset;
/// nothing for any other text or an out-of-range field.
std::optional<TimePoint> fromISODate(std::string_view text);

namespace json {

/// The member `key` of `object` as a string; throws nlohmann::json::exception when missing or not a string.
std::string requiredString(const nlohmann::json& object, const char* key);
/// The member as standard base64 bytes; throws when missing, not a string or not strict base64.
Bytes requiredBytes(const nlohmann::json& object, const char* key);
/// The member as an ISO-8601 date; throws when missing, not a string or not a date.
TimePoint requiredDate(const nlohmann::json& object, const char* key);
/// Absent when the member is missing or null; throws when it is of another kind.
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
std::optional<Bytes> optionalBytes(const nlohmann::json& object, const char* key);

/// Writes the member only when the value is set.
template <class T>
void setIfPresent(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}
void setIfPresent(nlohmann::json& object, const char* key, const std::optional<Bytes>& value);

/// An error of the same family nlohmann throws, for a value of the wrong form.
[[noreturn]] void fail(const std::string& what);

}  // namespace json
}  // namespace kelpo
