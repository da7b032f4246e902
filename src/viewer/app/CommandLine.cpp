#include "viewer/app/CommandLine.hpp"

#include <cstdio>

#include "core/platform/Text.hpp"

namespace kelpo::viewer {

CommandLine CommandLine::parse(const std::vector<std::string>& words, std::string defaultDeviceName) {
    CommandLine result;
    result.deviceName = std::move(defaultDeviceName);
    std::optional<std::string> link;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool hasNext = i + 1 < words.size();
        if (word == "--pair") {
            if (!hasNext) {
                link.reset();
                break;
            }
            link = words[++i];
        } else if (word == "--name") {
            if (!hasNext) break;
            result.deviceName = words[++i];
        } else if (word == "--view-only") {
            result.startViewOnly = true;
        } else if (word == "--remote-access") {
            result.action = Action::remoteAccess;
            result.remoteAccessOn = hasNext && words[i + 1] == "on";
            return result;
        } else if (word == "-h" || word == "--help") {
            result.action = Action::help;
            return result;
        } else if (word.starts_with("-")) {
            continue;
        } else if (word.starts_with("kelpo:")) {
            result.links.push_back(word);
        } else {
            result.openOnLaunch = word;
        }
    }
    if (link) {
        result.action = Action::pair;
        result.link = *link;
    }
    return result;
}

std::string usageText() {
    return "usage:\n"
           "  kelpo-viewer --pair 'kelpo://pair?...' [--name NAME]   pair with a computer and exit\n"
           "  kelpo-viewer [HOST-NAME] [--view-only]                   open, optionally straight on HOST-NAME\n"
           "--view-only is required when viewing the same computer (input would loop back)\n";
}

std::string remoteAccessLine(int status, const std::optional<std::string>& error) {
    std::string line = "remote access: " + std::to_string(status) + " (0 off, 1 on, 2 needs approval, 3 not found)";
    if (error) line += " \u2014 " + *error;
    return line;
}

std::string shellQuoted(std::string_view text) {
    bool control = false;
    for (unsigned char c : text) control = control || c < 0x20 || c == 0x7F;
    if (!control) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    std::string quoted = "$'";
    for (unsigned char c : text) {
        if (c == '\\' || c == '\'') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "'";
}

std::string pairedLine(std::string_view name) {
    return "Paired with " + sanitizedName(name) + ". Connect with: kelpo-viewer " + shellQuoted(name);
}

}  // namespace kelpo::viewer
