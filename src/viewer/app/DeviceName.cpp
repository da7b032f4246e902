#include "viewer/app/DeviceName.hpp"

#include <unistd.h>

#include <fstream>

namespace kelpo::viewer {
namespace {

/// A value of machine-info: KEY=value, where the value may be quoted with " or ' and use \ escapes.
std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        std::string inner = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
            out += inner[i];
        }
        return out;
    }
    return value;
}

}  // namespace

std::string computerName(const std::filesystem::path& machineInfo) {
    std::ifstream file(machineInfo);
    std::string line;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(file, line)) {
        if (!line.starts_with(key)) continue;
        std::string value = unquoted(line.substr(key.size()));
        if (!value.empty()) return value;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Mac";
}

}  // namespace kelpo::viewer
