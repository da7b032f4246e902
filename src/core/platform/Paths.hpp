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

/// The viewer's data folder: $XDG_DATA_HOME (default ~/.local/share) + "Kelpo/Viewer". It holds
/// "hosts.json", "identity.json" and "account.json".
std::filesystem::path viewerData(const Environment& env = processEnvironment());

/// The companion host program's data folder, which the viewer only reads: $XDG_DATA_HOME + "Kelpo/Host".
std::filesystem::path hostData(const Environment& env = processEnvironment());

/// The viewer's log file: $XDG_STATE_HOME (default ~/.local/state) + "Kelpo/viewer.log".
std::filesystem::path viewerLog(const Environment& env = processEnvironment());

/// The local demo host's folder (identity, authorized viewers, its demo folders): $XDG_DATA_HOME +
/// "Kelpo/DemoHost".
std::filesystem::path demoHostData(const Environment& env = processEnvironment());

/// The local demo relay's folder (certificate and port): $XDG_STATE_HOME + "Kelpo/DemoRelay".
std::filesystem::path demoRelayState(const Environment& env = processEnvironment());

/// The user's autostart folder: $XDG_CONFIG_HOME (default ~/.config) + "autostart".
std::filesystem::path autostart(const Environment& env = processEnvironment());

/// The user's runtime folder ($XDG_RUNTIME_DIR); nothing when it is unset or relative.
std::optional<std::filesystem::path> runtimeDirectory(const Environment& env = processEnvironment());

}  // namespace kelpo::paths
