#pragma once
// The program's command line: the words read left to right into one of four actions, the usage text
// and the lines the command-line paths print. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo::viewer {

struct CommandLine {
    enum class Action { run, pair, remoteAccess, help };
    Action action = Action::run;

    /// run: a host to open straight away (the last bare word), and whether remote windows start view-only.
    std::optional<std::string> openOnLaunch;
    bool startViewOnly = false;
    /// run: "kelpo:" links given as bare words (the desktop's URL handler passes them so), in order.
    std::vector<std::string> links;

    /// pair: the link (the value of the last "--pair") and the device name ("--name", else the default).
    std::string link;
    std::string deviceName;

    /// remoteAccess: true exactly when the word after "--remote-access" is "on".
    bool remoteAccessOn = false;

    /// Reads the words after the program path. `defaultDeviceName` is the computer's name.
    static CommandLine parse(const std::vector<std::string>& words, std::string defaultDeviceName);
};

/// The usage text, with its final line feed.
std::string usageText();

/// "remote access: N (0 off, 1 on, 2 needs approval, 3 not found)", then " — " and the error when there is one.
std::string remoteAccessLine(int status, const std::optional<std::string>& error);

/// "Paired with NAME. Connect with: kelpo-viewer 'NAME'": the first NAME cleaned for display, the second
/// quoted so that a shell reads it back as exactly the name.
std::string pairedLine(std::string_view name);

/// `text` as one shell word: 'text' with each ' written '\'' ; text holding control characters is
/// written $'…' with those characters, the backslash and the quote escaped.
std::string shellQuoted(std::string_view text);

}  // namespace kelpo::viewer
