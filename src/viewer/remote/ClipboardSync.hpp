#pragma once
// Watches the local clipboard for the remote window: each new local content, a set of files or a text,
// goes to the `send`/`sendFiles` hooks; the host's text and received clipboard files are written to
// the clipboard. It remembers what it last sent or wrote, so its own writes are never sent back and the
// same content is not sent twice. It knows nothing of the session: the hooks decide what is sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/remote/Schedule.hpp"

namespace kelpo::viewer {

/// The local clipboard as the watcher sees it. Main thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    /// Grows with every change of the clipboard's content, this program's own writes included.
    virtual int64_t changeCount() const = 0;
    /// The clipboard's files when it holds file URLs and nothing but local files; empty otherwise.
    virtual std::vector<std::filesystem::path> files() const = 0;
    /// The clipboard's plain text, if any.
    virtual std::optional<std::string> text() const = 0;
    virtual void writeText(const std::string& text) = 0;
    virtual void writeFiles(const std::vector<std::filesystem::path>& files) = 0;
};

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
public:
    static constexpr std::chrono::milliseconds pollInterval{500};

    using SendText = std::function<void(const std::string&)>;
    using SendFiles = std::function<void(const std::vector<std::filesystem::path>&)>;

    /// Reads the clipboard's change count; does not poll yet.
    static std::shared_ptr<ClipboardSync> create(std::shared_ptr<Pasteboard> pasteboard, Schedule schedule,
                                                 SendText send, SendFiles sendFiles);
    ~ClipboardSync();

    /// Starts polling every 0.5 s; what is on the clipboard now is never sent. Nothing while running.
    void start();
    /// Stops polling.
    void stop();
    /// Writes the host's text, unless it is the text last sent or written.
    void apply(const std::string& text);
    /// Writes received clipboard files.
    void applyFiles(const std::vector<std::filesystem::path>& files);
    /// One look at the clipboard (the poll timer calls it).
    void poll();

    /// One "name|size" per file, -1 for a size that cannot be read (folders, missing files).
    static std::vector<std::string> signature(const std::vector<std::filesystem::path>& files);

private:
    ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, Schedule schedule, SendText send, SendFiles sendFiles);
    void schedulePoll();

    std::shared_ptr<Pasteboard> pasteboard_;
    Schedule schedule_;
    SendText send_;
    SendFiles sendFiles_;
    int64_t lastChange_ = 0;
    std::optional<std::string> lastText_;
    std::vector<std::string> lastFiles_;
    CancelWork timer_;
};

}  // namespace kelpo::viewer
