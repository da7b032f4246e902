#pragma once
// The viewer's diagnostic log: "[time] message" lines to standard error and to the log file
// ($XDG_STATE_HOME/Kelpo/viewer.log). No levels, no rotation; the log never fails toward its caller.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kelpo::viewer {

/// One log destination: a file opened (and its folder created) on the first line, appended to, never
/// truncated; when it cannot be opened, lines go to the error descriptor only and opening is not
/// retried. Safe from any thread.
class LogWriter {
public:
    explicit LogWriter(std::filesystem::path file, int errorDescriptor = 2);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// Writes "[" + logTime(now) + "] " + message + "\n" to both destinations.
    void write(std::string_view message);

private:
    std::filesystem::path file_;
    int errorDescriptor_;
    std::once_flag opened_;
    int fileDescriptor_ = -1;
    std::mutex mutex_;
};

/// Hour (two digits, the locale's hour cycle, no AM/PM marker), minute and second in the user's locale
/// and time zone: "14:05:09" in a 24-hour locale.
std::string logTime(std::chrono::system_clock::time_point time);

/// Writes one line to the process's log (created on first use at paths::viewerLog()).
void log(std::string_view message);

/// Routes the core library's diagnostic lines (logDiagnostic) into the process's log.
void installLogSink();

}  // namespace kelpo::viewer
