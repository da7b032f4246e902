#pragma once
// The remote-access switch: the companion host program's login item, kept as an XDG autostart entry
// of the current user. Publishes the item's status and the last switch error, and switches it on or
// off; switching off also asks the running host program of this user to end. Main thread only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "viewer/common/Observers.hpp"

namespace kelpo::viewer {

class RemoteAccess {
public:
    /// The login item's status; the numbers are those the command line prints.
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    struct Options {
        /// The host program: a fixed path beside the viewer's own executable (hostProgramBeside).
        std::filesystem::path hostProgram;
        /// The user's autostart folder (paths::autostart()).
        std::filesystem::path autostartFolder;
    };

    /// The autostart entry's file name.
    static constexpr const char* entryName = "com.getkelpo.host.desktop";

    /// Reads the status; `available` is whether the host program exists.
    explicit RemoteAccess(Options options);

    Status status() const { return status_; }
    const std::optional<std::string>& error() const { return error_; }
    bool available() const { return available_; }

    /// Switches the item: on writes the autostart entry, off removes it and then sends SIGTERM to every
    /// running host program of this user. A failure lands in error() and leaves running instances alone.
    void set(bool on);
    /// Re-reads the status from the autostart folder; error() stays.
    void refreshStatus();

    size_t observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void unobserve(size_t token) { observers_.remove(token); }

private:
    bool hostInstalled() const;
    Status currentStatus() const;
    std::filesystem::path entryPath() const { return options_.autostartFolder / entryName; }
    void notify() { observers_.notify(); }

    Options options_;
    Status status_ = Status::notRegistered;
    std::optional<std::string> error_;
    bool available_ = false;
    Observers observers_;
};

/// The host program's fixed place: "kelpo-host" in the folder of the viewer's executable.
std::filesystem::path hostProgramBeside(const std::filesystem::path& viewerExecutable);
/// The running program's own executable (/proc/self/exe).
std::filesystem::path ownExecutable();

/// The processes of user `uid` whose executable is exactly `program` (read from /proc/<pid>/exe).
std::vector<pid_t> runningInstances(const std::filesystem::path& program, uid_t uid);

/// The autostart entry that starts `program` at login.
std::string autostartEntry(const std::filesystem::path& program);
/// One argument of a desktop entry's Exec key, quoted and escaped as the Desktop Entry rules ask.
std::string desktopExecArgument(const std::string& argument);

}  // namespace kelpo::viewer
