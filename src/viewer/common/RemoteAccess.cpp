/*
 * Switches the companion host program's login item by writing or removing a desktop entry, and
 * finds the program's running processes through /proc. The status is not remembered from the last
 * switch but derived from the disk: first whether the program exists, then what the entry says.
 * set() catches failures into error_, re-reads the status either way and then notifies the
 * observers.
 */
#include "viewer/common/RemoteAccess.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "core/platform/Bytes.hpp"
#include "core/platform/SecureFile.hpp"

namespace kelpo::viewer {
namespace {

/// Whether an autostart entry asks to be started: not Hidden=true, not X-GNOME-Autostart-enabled=false.
bool entryEnabled(const std::filesystem::path& path) {
    std::ifstream file(path);
    // A missing entry counts as off, which is how the status reads after set(false) has removed
    // the file.
    if (!file) return false;
    std::string line;
    bool inMainGroup = false;
    bool enabled = true;
    while (std::getline(file, line)) {
        if (line.starts_with("[")) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        // Keys of other groups, such as a desktop action's, say nothing about autostart and are
        // skipped.
        if (!inMainGroup) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
    }
    return enabled;
}

std::optional<uid_t> realUserOf(const std::filesystem::path& processFolder) {
    std::ifstream status(processFolder / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        try {
            // The line lists the real user first, then further ids: from "Uid:\t1000\t1000"
            // std::stoul skips the tab, reads 1000 and stops at the next tab.
            return static_cast<uid_t>(std::stoul(line.substr(4)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path hostProgramBeside(const std::filesystem::path& viewerExecutable) {
    return viewerExecutable.parent_path() / "kelpo-host";
}

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::vector<pid_t> runningInstances(const std::filesystem::path& program, uid_t uid) {
    std::error_code error;
    // The kernel's exe links hold resolved paths, so `program` must have its symbolic links
    // resolved too, or a program reached through a linked folder would never match.
    auto wanted = std::filesystem::weakly_canonical(program, error);
    if (error) return {};
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have names of digits alone; this passes over entries such as "self" and
        // "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        auto executable = std::filesystem::read_symlink(entry.path() / "exe", ignored);
        // A process that has ended meanwhile, or whose link this user may not read, is skipped
        // rather than failing the whole search.
        if (ignored || executable != wanted) continue;
        // An unknown user (nullopt) compares unequal to every uid, so such a process is left out
        // as well.
        if (realUserOf(entry.path()) != uid) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::string desktopExecArgument(const std::string& argument) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        // Percent signs start field codes in Exec and are doubled with or without quotes: 50%
        // becomes 50%%. Inside quotes a dollar sign gets two backslashes before it, and a
        // backslash becomes four.
        if (c == '%') {
            out += "%%";
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            // Escaped for the Exec rules, then every backslash once more for the string value.
            out += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

std::string autostartEntry(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelpo Host\n"
           "Exec=" + desktopExecArgument(program.string()) + "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

RemoteAccess::RemoteAccess(Options options) : options_(std::move(options)) {
    available_ = hostInstalled();
    status_ = currentStatus();
}

bool RemoteAccess::hostInstalled() const {
    std::error_code ignored;
    return !options_.hostProgram.empty() && std::filesystem::exists(options_.hostProgram, ignored);
}

RemoteAccess::Status RemoteAccess::currentStatus() const {
    // Checked before the entry, so an entry left behind by a removed program reads as notFound,
    // not enabled.
    if (!hostInstalled()) return Status::notFound;
    return entryEnabled(entryPath()) ? Status::enabled : Status::notRegistered;
}

void RemoteAccess::set(bool on) {
    error_.reset();
    try {
        if (on) {
            if (!hostInstalled()) {
                throw std::runtime_error("Kelpo Host is not installed at " + options_.hostProgram.string());
            }
            std::string program = options_.hostProgram.string();
            // A line break in the path would end the Exec line and start a new key in the entry.
            // The bytes are read as unsigned so that those of UTF-8 letters, 0x80 and up, are not
            // taken for negative numbers and refused.
            for (unsigned char c : program) {
                if (c < 0x20 || c == 0x7F) throw std::runtime_error("the path of Kelpo Host holds control characters");
            }
            std::string entry = autostartEntry(options_.hostProgram);
            SecureFile::write(bytesOf(entry), entryPath());
        } else {
            // Removal comes first because it throws on failure and so skips the signals. An entry
            // that is already absent is no failure, so switching off again still ends running
            // instances.
            std::filesystem::remove(entryPath());
            for (pid_t pid : runningInstances(options_.hostProgram, ::getuid())) ::kill(pid, SIGTERM);
        }
    } catch (const std::exception& failure) {
        error_ = failure.what();
    }
    status_ = currentStatus();
    notify();
}

void RemoteAccess::refreshStatus() {
    status_ = currentStatus();
    notify();
}

}  // namespace kelpo::viewer
