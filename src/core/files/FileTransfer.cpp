/*
 * Sets up and ends a file channel, routes received messages and keeps the bookkeeping that sends
 * and receipts share. handle() reads the leading id and switches on the message number; outgoing
 * bodies pass through sendFrame, which frames them for the owner's closure. The tables of
 * transfers, requests and sends are guarded by lock_, so cancelAll gathers names under it and
 * reports them afterwards. cancelAll and the destructor both ask served downloads to stop, but
 * cancelAll does not wait for them.
 */
#include "core/files/FileTransfer.hpp"

#include <system_error>

#include "core/connection/Errors.hpp"
#include "core/platform/ThreadReaper.hpp"

namespace kelpo {
namespace {

// Resolving links once here lets resolve() compare its canonical path with this root as plain
// text. A root that cannot be resolved is kept, only normalized.
std::optional<std::filesystem::path> resolvedRoot(const std::optional<std::filesystem::path>& root) {
    if (!root) return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(*root, error), error);
    return error ? root->lexically_normal() : resolved;
}

}  // namespace

FileTransfer::FileTransfer(Setup setup)
    : send_(std::move(setup.send)),
      backlog_(std::move(setup.backlog)),
      inbox_(std::move(setup.inbox)),
      browseRoot_(resolvedRoot(setup.browseRoot)),
      acceptsUploads_(setup.acceptsUploads.value_or(setup.browseRoot.has_value())),
      clipboardRoot_(std::move(setup.clipboardRoot)),
      callbacks_(std::move(setup.callbacks)),
      backPressurePause_(setup.backPressurePause),
      waitForBacklog_(std::move(setup.waitForBacklog)),
      syncFile_(setup.syncFile ? std::move(setup.syncFile) : std::function<void(const Path&)>(kelpo::syncFile)),
      beforeChunkWrite_(std::move(setup.beforeChunkWrite)),
      nextID_(setup.firstID) {}

FileTransfer::~FileTransfer() {
    // Swapped out under lock_ but joined without it: a served download takes lock_ as it ends, so
    // joining with the lock held would deadlock. The jthreads left in this vector join when it
    // goes out of scope, while the members they use still exist.
    std::vector<Server> servers;
    {
        std::lock_guard guard(lock_);
        servers.swap(servers_);
    }
    for (auto& server : servers) {
        server.thread.request_stop();
        // The last owner may be released on a served download's own thread, which cannot join itself:
        // the process-wide reaper joins it once it has ended.
        if (server.thread.get_id() == std::this_thread::get_id()) {
            ThreadReaper::adopt(std::move(server.thread));
        }
    }
    wake_.notify_all();
}

std::optional<FileTransfer::Kind> FileTransfer::kind(uint8_t raw) {
    if (raw < 42 || raw > 52) return std::nullopt;
    return static_cast<Kind>(raw);
}

uint32_t FileTransfer::takeID() { return nextID_++; }

void FileTransfer::sendFrame(Kind kind, ByteView body) const {
    if (send_) send_(frameMessage(static_cast<uint8_t>(kind), body));
}

void FileTransfer::sendCancel(uint32_t id, const std::string& reason) const {
    ByteWriter body;
    body.u32(id).bytes(bytesOf(reason));
    sendFrame(Kind::cancel, body.data);
}

void FileTransfer::sendReceipt(uint32_t id, bool ok) const {
    ByteWriter body;
    body.u32(id).u8(ok ? 1 : 0);
    sendFrame(Kind::receipt, body.data);
}

void FileTransfer::report(const std::string& text) const {
    if (callbacks_.onFailed) callbacks_.onFailed(text);
}

bool FileTransfer::isCancelled(uint32_t id) const {
    // Once cancelAll has run, every id counts as cancelled, even one without an entry.
    if (endedReason_) return true;
    auto found = sending_.find(id);
    return found != sending_.end() && found->second.cancelled;
}

void FileTransfer::beginSending(uint32_t id) { sending_[id].calls += 1; }

std::optional<std::string> FileTransfer::endSending(uint32_t id) {
    auto found = sending_.find(id);
    if (found == sending_.end()) return std::nullopt;
    // Moved out, so a single caller makes the report. With two overlapping calls on one id, the
    // first end takes calls from 2 to 1 and the entry keeps its cancelled mark; the second reaches
    // 0 and erases it.
    std::optional<std::string> pending = std::exchange(found->second.pendingReport, std::nullopt);
    if (--found->second.calls == 0) sending_.erase(found);
    return pending;
}

void FileTransfer::forgetAnnounced(uint32_t id) {
    placements_.take(id);
    clipOf_.take(id);
}

bool FileTransfer::handle(uint8_t type, ByteView payload) {
    auto which = kind(type);
    if (!which) return false;
    try {
        ByteReader reader(payload);
        uint32_t id = reader.u32();
        switch (*which) {
            case Kind::offer: handleOffer(id, reader); break;
            case Kind::chunk: handleChunk(id, reader); break;
            case Kind::done: handleDone(id, reader); break;
            case Kind::cancel: handleCancel(id, reader); break;
            case Kind::list: handleList(id, reader); break;
            case Kind::listing: handleListing(id, reader); break;
            case Kind::get: handleGet(id, reader); break;
            case Kind::receipt: handleReceipt(id, reader); break;
            case Kind::place: handlePlace(id, reader); break;
            case Kind::clip: handleClip(id, reader); break;
            case Kind::clipCancel: handleClipCancel(id); break;
        }
    } catch (const std::exception& error) {
        // A handler's exception stops here instead of reaching the receive loop. Unwinding has
        // already released any guard the handler held, so the callback runs unlocked.
        report(error.what());
    }
    return true;
}

void FileTransfer::cancelAll(const std::string& reason) {
    std::vector<std::string> unanswered;
    {
        std::lock_guard guard(lock_);
        for (auto& [id, transfer] : incoming_) {
            // Only the table's reference goes: a chunk being written on the receive loop keeps the
            // descriptor until its write ends, so a reused descriptor number never gets its bytes.
            transfer->handle.reset();
            std::error_code ignored;
            std::filesystem::remove(transfer->partial, ignored);
            // Files arriving one by one are reported; an unfinished clipboard batch just goes away.
            if (!transfer->batch) unanswered.push_back(transfer->name);
        }
        incoming_.clear();
        openOrder_.clear();
        for (auto& [id, name] : requested_) unanswered.push_back(name);
        requested_.clear();
        for (auto& [id, listing] : listings_) {
            // The waiter in list() holds its own reference, so the result outlives the clearing of
            // the table.
            listing->done = true;
            listing->error = reason;
        }
        listings_.clear();
        // Files being sent, or sent and not yet confirmed, did not reach the peer as far as this end
        // can tell: stop them and report them failed.
        for (auto& [id, name] : outgoing_) unanswered.push_back(name);
        outgoing_.clear();
        placements_.clear();
        clipOf_.clear();
        // Set under the same lock that emptied the tables, so list(), get() and handleGet() see
        // the reason and add no entry after the clearing.
        endedReason_ = reason;
        // Only asked to stop: these threads need lock_ to finish, so joining them here would
        // deadlock.
        for (auto& server : servers_) server.thread.request_stop();
    }
    wake_.notify_all();
    for (const auto& name : unanswered) report(name + ": " + reason);
}

}  // namespace kelpo
