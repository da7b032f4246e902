#include "viewer/remote/RemoteFilesBrowser.hpp"

namespace kelpo::viewer {

std::shared_ptr<RemoteFilesBrowser> RemoteFilesBrowser::create(std::shared_ptr<RemoteController> controller,
                                                               std::string hostName) {
    return std::shared_ptr<RemoteFilesBrowser>(new RemoteFilesBrowser(std::move(controller), std::move(hostName)));
}

RemoteFilesBrowser::RemoteFilesBrowser(std::shared_ptr<RemoteController> controller, std::string hostName)
    : controller_(std::move(controller)), hostName_(std::move(hostName)) {}

RemoteFilesBrowser::~RemoteFilesBrowser() { tasks_.stopAll(); }

std::string RemoteFilesBrowser::joined(const std::vector<std::string>& names) const {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : "/") + name;
    return out;
}

std::string RemoteFilesBrowser::title() const {
    return path_.empty() ? "Home on " + hostName_ : "~/" + joined(path_);
}

void RemoteFilesBrowser::select(std::optional<Entry> entry) {
    selection_ = std::move(entry);
    changed();
}

void RemoteFilesBrowser::load() {
    auto session = controller_->session();
    auto channel = session ? session->files() : nullptr;
    // Every load is numbered: an answer to an older one is dropped.
    uint64_t number = ++loads_;
    if (!channel) {
        error_ = "Not connected yet";
        loading_ = false;  // nothing awaited any more
        changed();
        return;
    }
    loading_ = true;
    error_.reset();
    changed();
    std::weak_ptr<RemoteFilesBrowser> weak = weak_from_this();
    auto main = controller_->mainExecutor();
    tasks_.run([channel, names = path_, folder = joined(path_), weak, main, number](std::stop_token stop) mutable {
        std::vector<Entry> entries;
        std::optional<std::string> failure;
        try {
            entries = channel->list(folder, stop);
        } catch (const FileTransfer::Cancelled&) {
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main([weak, number, names = std::move(names), entries = std::move(entries),
              failure = std::move(failure)]() mutable {
            auto self = weak.lock();
            if (!self || number != self->loads_) return;
            self->entries_ = failure ? std::vector<Entry>{} : std::move(entries);
            self->listed_ = std::move(names);
            // A selected row went with the rows it was in.
            self->selection_.reset();
            self->error_ = std::move(failure);
            self->loading_ = false;
            self->changed();
        });
    });
}

// The selection belongs to the folder left behind: a download never takes a name from it.
void RemoteFilesBrowser::navigated() {
    selection_.reset();
    load();
}

// Rows of the folder left behind stay shown until the new listing arrives: an entry is opened in the
// folder its row was listed from, so it never names a different file or folder of the folder shown.
void RemoteFilesBrowser::open(const Entry& entry) {
    auto names = listed_;
    names.push_back(entry.name);
    if (entry.dir) {
        path_ = std::move(names);
        navigated();
        return;
    }
    auto session = controller_->session();
    auto channel = session ? session->files() : nullptr;
    if (channel) {
        channel->get(joined(names));
        controller_->showTransfer("Requested " + entry.name + "\u2026", true);
    } else {
        controller_->showTransfer("Not connected yet", false);
    }
    if (onDismiss_) onDismiss_();
}

void RemoteFilesBrowser::back() {
    if (path_.empty()) return;
    path_.pop_back();
    navigated();
}

}  // namespace kelpo::viewer
