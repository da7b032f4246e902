/*
 * Cleans the name of a transferred file, finds a free path for it and builds the quarantine mark
 * for the result. The functions share no state and do not call each other, except that quarantine
 * takes its text from quarantineValue. uniqueURL uses its name as given, so an untrusted name has
 * to pass through safeName first.
 */
#include "core/files/FileNames.hpp"

#include <cstdio>
#include <system_error>

#include "core/platform/Crypto.hpp"
#include "core/platform/Files.hpp"
#include "core/platform/NameText.hpp"

namespace kelpo {

std::string safeName(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // Trailing slashes are gone by now, so "docs/a.txt/" yields "a.txt" and not an empty last
    // component.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string cleaned = trimmingSpacesAndTabs(removingControlAndFormat(name, "/:"));
    size_t dots = cleaned.find_first_not_of('.');
    // A name made only of dots, such as "..", is erased completely and becomes "file" below.
    cleaned.erase(0, dots == std::string::npos ? cleaned.size() : dots);
    if (cleaned.empty()) return "file";
    cleaned = prefixCharacters(cleaned, maxNameCharacters, maxNameBytes);
    return cleaned.empty() ? "file" : cleaned;
}

std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name) {
    std::string_view base = name;
    std::string_view extension;
    // A dot at the very start or end does not begin an extension: ".profile" becomes ".profile 2",
    // while "a.tar.gz" becomes "a.tar 2.gz".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    // Only "nothing there" makes a name free and only an existing entry makes it taken: any other
    // answer (a folder that cannot be searched, a name too long, a link loop) ends the search.
    auto taken = [&name](const std::filesystem::path& path) {
        std::error_code error;
        auto status = std::filesystem::symlink_status(path, error);
        if (status.type() == std::filesystem::file_type::not_found) return false;
        if (status.type() == std::filesystem::file_type::none) {
            throw std::system_error(error, "cannot place " + std::string(name));
        }
        return true;
    };
    std::filesystem::path candidate = folder / std::string(name);
    // n is the number to try next: the plain name is tested first, then 2. After 10000 proves
    // taken, n is 10001 and the search throws.
    for (uint64_t n = 2; taken(candidate); ++n) {
        if (n > maxNameNumber) {
            throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot place " + std::string(name));
        }
        std::string next = std::string(base) + " " + std::to_string(n);
        if (!extension.empty()) next += "." + std::string(extension);
        candidate = folder / next;
    }
    return candidate;
}

std::string quarantineValue(std::chrono::system_clock::time_point date, const std::array<uint8_t, 16>& id) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    // Going through uint64_t keeps the low 32 bits by modular conversion, even before 1970: -1
    // second gives ffffffff.
    auto low = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(seconds)));
    // The text is always 56 characters (20 before the UUID and 36 for it) plus the terminator, so
    // it is never cut.
    char text[80];
    std::snprintf(text, sizeof text,
                  "0081;%08x;Kelpo;%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", low,
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12],
                  id[13], id[14], id[15]);
    return text;
}

void quarantine(const std::filesystem::path& file) {
    Bytes random = randomBytes(16);
    std::array<uint8_t, 16> id{};
    std::copy(random.begin(), random.end(), id.begin());
    // Only the marker bits are replaced and the rest stay random: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
    setUserAttribute(file, quarantineAttribute, quarantineValue(std::chrono::system_clock::now(), id));
}

}  // namespace kelpo
