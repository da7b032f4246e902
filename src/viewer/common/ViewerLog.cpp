/*
 * Writes time-stamped diagnostic lines to an error descriptor and a log file. log() and the sink
 * set by installLogSink() share one process-wide LogWriter, so the viewer's and the core library's
 * lines end up in the same file.
 */
#include "viewer/common/ViewerLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/Locale.hpp"
#include "core/platform/Log.hpp"
#include "core/platform/Paths.hpp"

namespace kelpo::viewer {
namespace {

void writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        // A signal may interrupt the call before anything is written, so it is tried again; after
        // a partial write the loop goes on with the remaining bytes.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // diagnostic only: a failed write is dropped
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

LogWriter::LogWriter(std::filesystem::path file, int errorDescriptor)
    : file_(std::move(file)), errorDescriptor_(errorDescriptor) {}

LogWriter::~LogWriter() {
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void LogWriter::write(std::string_view message) {
    std::string line = "[" + logTime(std::chrono::system_clock::now()) + "] ";
    line.append(message);
    line += '\n';
    // Threads that log at the same time wait here until one has tried to open the file. A folder
    // that cannot be created shows up as a failed open, which leaves the descriptor negative.
    std::call_once(opened_, [this] {
        std::error_code ignored;
        std::filesystem::create_directories(file_.parent_path(), ignored);
        fileDescriptor_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    });
    // Held over both writes, so lines from different threads do not mix and both destinations get
    // them in the same order.
    std::lock_guard guard(mutex_);
    writeAll(errorDescriptor_, line);
    if (fileDescriptor_ >= 0) writeAll(fileDescriptor_, line);
}

std::string logTime(std::chrono::system_clock::time_point time) { return localizedDate(time, "JJmmss"); }

namespace {
LogWriter& processLog() {
    static LogWriter writer(paths::viewerLog());
    return writer;
}
}  // namespace

void log(std::string_view message) { processLog().write(message); }

void installLogSink() {
    setLogSink([](std::string_view line) { processLog().write(line); });
}

}  // namespace kelpo::viewer
