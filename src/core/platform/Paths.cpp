/*
 * Computes the program's folders from an Environment, a callable that maps a variable name to an
 * optional value. Each base folder comes from its XDG variable when that holds an absolute path,
 * otherwise from a default under the home folder, and the public functions append fixed names to
 * it. Paths are only put together here: no folder is created or checked for existence.
 */
#include "core/platform/Paths.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace kelpo::paths {
namespace {

/// An absolute path from a variable; nothing when unset, empty or relative (the XDG rule).
std::optional<std::filesystem::path> absoluteVariable(const Environment& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

std::filesystem::path configHome(const Environment& env) {
    return absoluteVariable(env, "XDG_CONFIG_HOME").value_or(home(env) / ".config");
}

/// XDG_DOWNLOAD_DIR from user-dirs.dirs: lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<std::filesystem::path> userDirsDownload(const Environment& env) {
    // A missing file needs no case of its own: the first getline fails and the function gives
    // nothing.
    std::ifstream file(configHome(env) / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(file, line)) {
        // The first line with this key decides, since every path below returns; later ones are not
        // read.
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        // The length test stops a lone quote from counting as both the opening and the closing
        // one. Text after the closing quote, even a space, makes the value unusable.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        // "$HOME/" is six characters, so "$HOME/Downloads" leaves "Downloads" to append. No other
        // variable is expanded.
        if (value.starts_with("$HOME/")) return home(env) / value.substr(6);
        if (value == "$HOME") return std::nullopt;  // the home folder itself means "unset"
        if (value.starts_with('/')) return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Environment processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::filesystem::path home(const Environment& env) {
    // An unset or relative HOME falls through to the password database and at last to "/", so
    // callers always get a path to build on.
    if (auto value = absoluteVariable(env, "HOME")) return *value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

// Three sources in order: the variable, the user-dirs file, then "Downloads" under home. An
// unusable value in one only moves on to the next.
std::filesystem::path downloads(const Environment& env) {
    if (auto value = absoluteVariable(env, "XDG_DOWNLOAD_DIR")) return *value;
    if (auto value = userDirsDownload(env)) return *value;
    return home(env) / "Downloads";
}

std::filesystem::path clipboardFiles(const Environment& env) {
    auto cache = absoluteVariable(env, "XDG_CACHE_HOME").value_or(home(env) / ".cache");
    return cache / "com.getkelpo.viewer" / "Clipboard";
}

namespace {
std::filesystem::path dataHome(const Environment& env) {
    // With HOME=/home/u and XDG_DATA_HOME unset or relative, this gives /home/u/.local/share.
    return absoluteVariable(env, "XDG_DATA_HOME").value_or(home(env) / ".local" / "share");
}

std::filesystem::path stateHome(const Environment& env) {
    return absoluteVariable(env, "XDG_STATE_HOME").value_or(home(env) / ".local" / "state");
}
}  // namespace

std::filesystem::path viewerData(const Environment& env) { return dataHome(env) / "Kelpo" / "Viewer"; }

std::filesystem::path hostData(const Environment& env) { return dataHome(env) / "Kelpo" / "Host"; }

std::filesystem::path viewerLog(const Environment& env) { return stateHome(env) / "Kelpo" / "viewer.log"; }

std::filesystem::path demoHostData(const Environment& env) { return dataHome(env) / "Kelpo" / "DemoHost"; }

std::filesystem::path demoRelayState(const Environment& env) { return stateHome(env) / "Kelpo" / "DemoRelay"; }

std::filesystem::path autostart(const Environment& env) { return configHome(env) / "autostart"; }

// Has no default, unlike the other folders: the caller must handle an empty result.
std::optional<std::filesystem::path> runtimeDirectory(const Environment& env) {
    return absoluteVariable(env, "XDG_RUNTIME_DIR");
}

}  // namespace kelpo::paths
