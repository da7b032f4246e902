/*
 * Picks a display name for the computer: PRETTY_HOSTNAME from the given file, else the system's
 * host name, else "Linux". A file that cannot be opened yields no lines, so the next source is
 * tried.
 */
#include "core/platform/DeviceName.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string_view>

namespace kelpo {
namespace {

/// The value of one shell-style assignment: quotes removed, backslash escapes inside double quotes
/// and outside quotes resolved.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Comes before the escape test because a backslash between single quotes is an ordinary
        // character.
        if (quote == '\'') {
            if (c == '\'') quote = 0; else out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0; else out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        std::string value = unquoted(std::string_view(line).substr(key.size()));
        // A blank value does not end the search; a later assignment may still supply the name.
        if (value.find_first_not_of(" \t") != std::string::npos) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string computerName(const std::filesystem::path& machineInfo) {
    if (auto pretty = prettyHostName(machineInfo)) return *pretty;
    char name[256] = {};
    // Offering one byte less than the zeroed array keeps a terminator even if the name is cut
    // short.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Linux";
}

}  // namespace kelpo
