/*
 * Polls a change count and passes new clipboard content to the hooks, while content from the other
 * side is written through apply() and applyFiles(). Both directions share lastChange_, lastText_
 * and lastFiles_, which is how a write made here is recognised and not sent back. The timer is a
 * chain of single scheduled calls, and timer_ doubles as the sign that polling is on.
 */
#include "viewer/remote/ClipboardSync.hpp"

#include <system_error>

namespace kelpo::viewer {

// Creation goes through a shared_ptr because schedulePoll() relies on weak_from_this().
std::shared_ptr<ClipboardSync> ClipboardSync::create(std::shared_ptr<Pasteboard> pasteboard, Schedule schedule,
                                                     SendText send, SendFiles sendFiles) {
    return std::shared_ptr<ClipboardSync>(
        new ClipboardSync(std::move(pasteboard), std::move(schedule), std::move(send), std::move(sendFiles)));
}

ClipboardSync::ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, Schedule schedule, SendText send,
                             SendFiles sendFiles)
    : pasteboard_(std::move(pasteboard)),
      schedule_(std::move(schedule)),
      send_(std::move(send)),
      sendFiles_(std::move(sendFiles)),
      lastChange_(pasteboard_->changeCount()) {}

ClipboardSync::~ClipboardSync() { stop(); }

void ClipboardSync::start() {
    if (timer_) return;
    // Read again here, since the clipboard may have changed between create() or stop() and this
    // call.
    lastChange_ = pasteboard_->changeCount();
    schedulePoll();
}

void ClipboardSync::stop() {
    if (timer_) timer_();
    timer_ = nullptr;
}

void ClipboardSync::schedulePoll() {
    std::weak_ptr<ClipboardSync> weak = weak_from_this();
    // The weak pointer keeps a pending call from prolonging the object's life.
    timer_ = schedule_(pollInterval, [weak] {
        auto self = weak.lock();
        if (!self || !self->timer_) return;
        self->poll();
        // A hook called by poll() may have called stop(), so the flag is tested again before the
        // next call is scheduled.
        if (self->timer_) self->schedulePoll();
    });
}

void ClipboardSync::poll() {
    int64_t change = pasteboard_->changeCount();
    if (change == lastChange_) return;
    lastChange_ = change;
    // Files come first: a clipboard that offers both files and text sends the files alone.
    auto files = pasteboard_->files();
    if (files.empty()) {
        auto text = pasteboard_->text();
        if (!text || text == lastText_) return;
        lastText_ = *text;
        send_(*text);
        return;
    }
    auto signed_ = signature(files);
    if (signed_ == lastFiles_) return;
    lastFiles_ = std::move(signed_);
    sendFiles_(files);
}

void ClipboardSync::apply(const std::string& text) {
    if (text == lastText_) return;
    lastText_ = text;
    pasteboard_->writeText(text);
    // The write has raised the count itself; taking the new value makes the next poll() see no
    // change.
    lastChange_ = pasteboard_->changeCount();
}

void ClipboardSync::applyFiles(const std::vector<std::filesystem::path>& files) {
    // Unlike apply(), this writes even when the files match the last ones.
    lastFiles_ = signature(files);
    pasteboard_->writeFiles(files);
    lastChange_ = pasteboard_->changeCount();
}

std::vector<std::string> ClipboardSync::signature(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const auto& file : files) {
        std::error_code error;
        int64_t size = -1;
        // The error_code overloads report a missing or unreadable file without throwing. A
        // 120-byte notes.txt gives "notes.txt|120", a folder pics gives "pics|-1".
        if (std::filesystem::is_regular_file(file, error)) {
            auto bytes = std::filesystem::file_size(file, error);
            if (!error) size = static_cast<int64_t>(bytes);
        }
        out.push_back(file.filename().string() + "|" + std::to_string(size));
    }
    return out;
}

}  // namespace kelpo::viewer
