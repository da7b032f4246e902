#pragma once
// What a transferred file is called and how it is marked on arrival. Stateless; safe from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelpo {

/// Longest cleaned name in user-perceived characters.
inline constexpr size_t maxNameCharacters = 200;
/// Longest cleaned name in bytes: a partial file adds "." before it and "." + id (up to 10 digits) +
/// ".kelpopart" after it, and the whole must fit the file system's 255-byte limit (a later copy of a
/// partial file cuts the name it holds instead).
inline constexpr size_t maxNameBytes = 255 - 22;

/// One safe file name from any name or path: its last component without control or format characters,
/// "/" or ":", trimmed, without leading dots, at most 200 characters and maxNameBytes bytes; "file" when
/// nothing is left. Never empty.
std::string safeName(std::string_view name);

/// Highest number uniqueURL tries ("base 10000.ext").
inline constexpr uint64_t maxNameNumber = 10'000;

/// The first path in `folder` at which nothing exists (a dangling symbolic link counts as something):
/// the name itself, then "base 2.ext", "base 3.ext"... up to maxNameNumber. Does not create anything.
/// Throws std::system_error when every number is taken or a name's status cannot be learned (a folder
/// that cannot be searched, a name too long, a symbolic link loop...).
std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name);

/// The quarantine attribute value for a time and a UUID: "0081;" + the low 32 bits of the whole seconds
/// since 1970 as 8 lower-case hex digits + ";Kelpo;" + the UUID in upper-case text form.
std::string quarantineValue(std::chrono::system_clock::time_point date, const std::array<uint8_t, 16>& id);

/// Marks a received file as coming from elsewhere: the user-namespace extended attribute
/// "com.apple.quarantine" with the value for now and a new random UUID. Failures are ignored.
void quarantine(const std::filesystem::path& file);

/// Name of the quarantine attribute, without the user-namespace prefix.
inline constexpr std::string_view quarantineAttribute = "com.apple.quarantine";

}  // namespace kelpo
