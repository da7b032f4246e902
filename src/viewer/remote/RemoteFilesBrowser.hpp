#pragma once
// The remote files sheet's model: one folder of the host's home folder at a time through the session's
// file channel, going into folders and back, and asking the host for a file. Plain C++, main thread.
// Entries are shown in the order the host sends them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/FileTransfer.hpp"
#include "viewer/remote/RemoteController.hpp"
#include "viewer/remote/Tasks.hpp"

namespace kelpo::viewer {

class RemoteFilesBrowser : public std::enable_shared_from_this<RemoteFilesBrowser> {
public:
    using Entry = FileTransfer::Entry;

    static std::shared_ptr<RemoteFilesBrowser> create(std::shared_ptr<RemoteController> controller, std::string hostName);
    /// Stops listings still running; their answers change nothing.
    ~RemoteFilesBrowser();

    const std::vector<std::string>& path() const { return path_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::optional<std::string>& error() const { return error_; }
    bool loading() const { return loading_; }
    const std::optional<Entry>& selection() const { return selection_; }
    /// "Home on <host>" at the home folder, else "~/" and the folder path.
    std::string title() const;
    bool canGoBack() const { return !path_.empty(); }
    /// A file is selected.
    bool canDownload() const { return selection_ && !selection_->dir; }

    void select(std::optional<Entry> entry);
    /// Lists the folder shown. Only the answer to the latest load is shown: an older one is dropped,
    /// and loading stays on until the latest arrives.
    void load();
    /// Opens one of `entries()` in the folder it was listed from, which is not the folder shown while
    /// that folder's listing is awaited. A folder: goes into it. A file: asks the host for it and closes
    /// the sheet.
    void open(const Entry& entry);
    /// Goes to the parent folder.
    void back();

    /// Called after every change.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    /// Closes the sheet.
    void setOnDismiss(std::function<void()> onDismiss) { onDismiss_ = std::move(onDismiss); }

private:
    RemoteFilesBrowser(std::shared_ptr<RemoteController> controller, std::string hostName);
    std::string joined(const std::vector<std::string>& names) const;
    void navigated();
    void changed() {
        if (onChange_) onChange_();
    }

    std::shared_ptr<RemoteController> controller_;
    std::string hostName_;
    std::vector<std::string> path_;
    std::vector<Entry> entries_;
    std::vector<std::string> listed_;  // the folder `entries_` were listed from
    std::optional<std::string> error_;
    bool loading_ = false;
    uint64_t loads_ = 0;
    std::optional<Entry> selection_;
    std::function<void()> onChange_;
    std::function<void()> onDismiss_;
    Tasks tasks_;  // last: joined first
};

}  // namespace kelpo::viewer
