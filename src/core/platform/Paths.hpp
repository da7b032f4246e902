#pragma once
// Where the program keeps and finds its files, after the XDG base directories. Pure lookups: nothing
// is created. Safe from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelpo::paths {

/// Reads one environment variable; nothing when unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
/// The process environment.
Environment processEnvironment();

/// The user's home folder: $HOME, else the password database's entry, else "/".
std::filesystem::path home(const Environment& env = processEnvironment());

/// The folder received files go to: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR in
/// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Downloads. Relative values are ignored.
std::filesystem::path downloads(const Environment& env = processEnvironment());

/// The folder of incoming clipboard files: $XDG_CACHE_HOME (default ~/.cache) +
/// "com.getkelpo.viewer/Clipboard".
std::filesystem::path clipboardFiles(const Environment& env = processEnvironment());

}  // namespace kelpo::paths
