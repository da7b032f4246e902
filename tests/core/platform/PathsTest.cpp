/*
 * Pins the folders that the paths functions derive from environment variables, without reading or
 * changing the real environment. Each test builds a lookup function from a map and passes it in,
 * and a name missing from the map reads as unset. The expected values cover both the defaults
 * below HOME and the folders that XDG variables put in their place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/platform/Paths.hpp"
#include "support/TempFolder.hpp"

using namespace kelpo;

namespace {

// The returned function holds its own copy of the map, so it stays usable after the argument is
// gone.
paths::Environment environment(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        auto found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace

TEST(Paths, DownloadsFollowTheUserDirsThenTheDefault) {
    test::TempFolder config;
    {
        // The inner scope closes the stream, which flushes the file before downloads reads it.
        std::ofstream dirs(config / "user-dirs.dirs");
        dirs << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    }
    std::string configHome = config.path().string();
    // The file's "$HOME/Fetched" expands with the HOME given here, so it becomes /home/u/Fetched.
    EXPECT_EQ(paths::downloads(environment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", configHome}})), "/home/u/Fetched");
    // The variable in the environment wins over the entry in the file, which is still present.
    EXPECT_EQ(paths::downloads(environment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", configHome}, {"XDG_DOWNLOAD_DIR", "/data/dl"}})),
              "/data/dl");
    // With no file to read, the result falls back to Downloads below HOME.
    EXPECT_EQ(paths::downloads(environment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/nonexistent"}})), "/home/u/Downloads");
    // Relative values are ignored.
    EXPECT_EQ(paths::downloads(environment({{"HOME", "/home/u"}, {"XDG_DOWNLOAD_DIR", "dl"}, {"XDG_CONFIG_HOME", "cfg"}})),
              "/home/u/Downloads");
}

TEST(Paths, ClipboardFilesLiveInTheCache) {
    EXPECT_EQ(paths::clipboardFiles(environment({{"HOME", "/home/u"}})), "/home/u/.cache/com.getkelpo.viewer/Clipboard");
    EXPECT_EQ(paths::clipboardFiles(environment({{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}})),
              "/c/com.getkelpo.viewer/Clipboard");
}

TEST(Paths, ViewerFilesFollowTheXdgFolders) {
    auto plain = environment({{"HOME", "/home/u"}});
    EXPECT_EQ(paths::viewerData(plain), "/home/u/.local/share/Kelpo/Viewer");
    EXPECT_EQ(paths::hostData(plain), "/home/u/.local/share/Kelpo/Host");
    EXPECT_EQ(paths::viewerLog(plain), "/home/u/.local/state/Kelpo/viewer.log");
    EXPECT_EQ(paths::autostart(plain), "/home/u/.config/autostart");
    EXPECT_EQ(paths::demoHostData(plain), "/home/u/.local/share/Kelpo/DemoHost");
    EXPECT_EQ(paths::demoRelayState(plain), "/home/u/.local/state/Kelpo/DemoRelay");
    // The runtime directory has no default below HOME: unset gives nullopt, and so does the
    // relative value "run" at the end.
    EXPECT_EQ(paths::runtimeDirectory(plain), std::nullopt);

    auto set = environment({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"},
                            {"XDG_CONFIG_HOME", "/c"}, {"XDG_RUNTIME_DIR", "/run/user/7"}});
    EXPECT_EQ(paths::viewerData(set), "/d/Kelpo/Viewer");
    EXPECT_EQ(paths::hostData(set), "/d/Kelpo/Host");
    EXPECT_EQ(paths::viewerLog(set), "/s/Kelpo/viewer.log");
    EXPECT_EQ(paths::autostart(set), "/c/autostart");
    EXPECT_EQ(paths::demoHostData(set), "/d/Kelpo/DemoHost");
    EXPECT_EQ(paths::demoRelayState(set), "/s/Kelpo/DemoRelay");
    EXPECT_EQ(paths::runtimeDirectory(set), std::filesystem::path("/run/user/7"));
    EXPECT_EQ(paths::runtimeDirectory(environment({{"XDG_RUNTIME_DIR", "run"}})), std::nullopt);
}
