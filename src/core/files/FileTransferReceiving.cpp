// Receiving files: offers, chunks, done and drop points.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/connection/Errors.hpp"
#include "core/platform/Log.hpp"
#include "core/platform/NameText.hpp"
#include "core/files/FileTransfer.hpp"

namespace kelpo {
namespace {

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

/// Moves the partial file to the first free name in the folder without ever replacing anything.
std::filesystem::path place(const std::filesystem::path& partial, const std::filesystem::path& folder,
                            const std::string& name) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto target = uniqueURL(folder, name);
        if (moveWithoutReplacing(partial, target) == MoveResult::moved) return target;
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot place " + name);
}

}  // namespace

void FileTransfer::handleOffer(uint32_t id, ByteReader& reader) {
    uint64_t size = reader.u64();
    std::string offered = safeName(stringOf(reader.rest()));

    std::shared_ptr<Incoming> previous;
    std::optional<Path> folder;
    std::optional<uint32_t> batch;
    int clipIndex = 0;
    std::optional<std::pair<double, double>> dropPoint;
    std::optional<std::string> requestedName;
    std::optional<std::string> refusal;
    bool discard = false;
    std::vector<uint32_t> droppedInFlight;
    std::optional<uint32_t> droppedBatch;
    {
        std::lock_guard guard(lock_);
        previous = takeIncoming(id);
        // What was announced for this id belongs to the file from here on, whatever is announced later.
        std::optional<ClipMember> member = clipOf_.take(id);
        if (!member && previous && previous->batch) member = ClipMember{*previous->batch, previous->clipIndex};
        dropPoint = placements_.take(id);
        if (!dropPoint && previous) dropPoint = previous->dropPoint;
        if (member && clipboardRoot_) {
            auto pending = clipBatches_.find(member->batch);
            if (pending == clipBatches_.end()) {
                // Its batch was replaced or cancelled after the file was announced: the sender sends it
                // all the same, so it is taken and dropped here without troubling the sender.
                discard = true;
                batch = member->batch;
                clipIndex = member->index;
            } else if (pending->second.offers >= pending->second.count ||
                       size > clipboardMaxBytes - pending->second.bytes) {
                refusal = "clipboard batch too large";
                droppedBatch = member->batch;
                droppedInFlight = dropBatch(member->batch, true);
            } else {
                pending->second.offers += 1;
                pending->second.bytes += size;
                batch = member->batch;
                clipIndex = member->index;
                folder = batchFolder(*batch);
            }
        } else {
            if (auto found = requested_.find(id); found != requested_.end()) {
                requestedName = std::move(found->second);
                requested_.erase(found);
            }
            if (!requestedName && !acceptsUploads_) refusal = "not requested";
        }
        if (!refusal && incoming_.size() >= maxIncoming) refusal = "too many files at once";
        if (refusal) forgetAnnounced(id);
    }
    if (previous) {
        removeQuietly(previous->partial);
        // Its name is free again for the file that starts afresh.
        previous->held = PartialFile();
    }
    if (refusal) {
        sendCancel(id, *refusal);
        if (droppedBatch) finishDroppedBatch(*droppedBatch, droppedInFlight, *refusal);
        return;
    }

    std::string name = requestedName ? *requestedName : offered;
    Path partial;
    PartialFile held;
    if (!discard) {
        Path target = folder ? *folder : inbox_;
        try {
            std::filesystem::create_directories(target);
            // Partial files of a receiver that was killed would otherwise stay in the inbox for good.
            if (!folder) std::call_once(inboxCleaning_, [&] { removeStalePartialFiles(inbox_); });
            held = PartialFile::create(target, name, id);
        } catch (const std::system_error& error) {
            // As a write that fails later: the sender stops at once instead of sending it all for nothing.
            refuseUnwritable(id, name, error.code());
            return;
        }
        partial = held.path();
    }

    auto transfer = std::make_shared<Incoming>();
    transfer->name = name;
    transfer->size = size;
    transfer->partial = partial;
    transfer->held = std::move(held);
    transfer->batch = batch;
    transfer->clipIndex = clipIndex;
    transfer->dropPoint = dropPoint;
    transfer->discard = discard;
    std::lock_guard guard(lock_);
    incoming_[id] = std::move(transfer);
}

void FileTransfer::handleChunk(uint32_t id, ByteReader& reader) {
    uint64_t offset = reader.u64();
    Bytes data = reader.rest();
    std::shared_ptr<Incoming> transfer;
    std::shared_ptr<File> handle;
    bool discard = false;
    bool tooLarge = false;
    std::optional<std::error_code> failure;
    {
        std::lock_guard guard(lock_);
        auto found = incoming_.find(id);
        if (found == incoming_.end()) return;
        transfer = found->second;
        if (offset != transfer->received) throw DVError::rejected("out-of-order chunk");
        if (data.size() > transfer->size - transfer->received) {
            // Never write past the announced size: the transfer ends here.
            takeIncoming(id);
            forgetAnnounced(id);
            tooLarge = true;
        } else if (transfer->discard) {
            discard = true;
        } else {
            try {
                handle = writer(id, *transfer);
            } catch (const std::system_error& error) {
                failure = error.code();
            }
        }
    }
    if (discard) {
        transfer->hash.update(data);
        transfer->received += data.size();
        return;
    }
    if (tooLarge) {
        removeQuietly(transfer->partial);
        sendCancel(id, "file larger than announced");
        throw DVError::rejected("file larger than announced");
    }
    if (!failure) {
        if (beforeChunkWrite_) beforeChunkWrite_(id);
        try {
            handle->writeAll(data);
        } catch (const std::system_error& error) {
            failure = error.code();
        }
    }
    if (failure) {
        endUnwritable(id, transfer, *failure);
        return;
    }
    transfer->hash.update(data);
    transfer->received += data.size();
    if (callbacks_.onProgress) callbacks_.onProgress(Progress{id, transfer->name, transfer->received, transfer->size, true});
}

void FileTransfer::endUnwritable(uint32_t id, const std::shared_ptr<Incoming>& transfer, std::error_code error) {
    {
        std::lock_guard guard(lock_);
        // Ended meanwhile by cancelAll on another thread, which reported it.
        auto found = incoming_.find(id);
        if (found == incoming_.end() || found->second != transfer) return;
        takeIncoming(id);
        forgetAnnounced(id);
    }
    removeQuietly(transfer->partial);
    // A full disk stays full: the sender stops now instead of sending the rest for nothing.
    refuseUnwritable(id, transfer->name, error);
}

void FileTransfer::refuseUnwritable(uint32_t id, const std::string& name, std::error_code error) {
    const std::string reason = "cannot write " + name + ": " + error.message();
    sendCancel(id, reason);
    report(reason);
}

std::shared_ptr<File> FileTransfer::writer(uint32_t id, Incoming& transfer) {
    if (transfer.handle) {
        std::erase(openOrder_, id);
        openOrder_.push_back(id);
        return transfer.handle;
    }
    while (openOrder_.size() >= maxOpenFiles) {
        uint32_t oldest = openOrder_.front();
        openOrder_.erase(openOrder_.begin());
        if (auto found = incoming_.find(oldest); found != incoming_.end()) found->second->handle.reset();
    }
    transfer.handle = std::make_shared<File>(File::openForAppend(transfer.partial));
    openOrder_.push_back(id);
    return transfer.handle;
}

std::shared_ptr<FileTransfer::Incoming> FileTransfer::takeIncoming(uint32_t id) {
    std::erase(openOrder_, id);
    auto found = incoming_.find(id);
    if (found == incoming_.end()) return nullptr;
    auto transfer = std::move(found->second);
    incoming_.erase(found);
    // The descriptor closes when its last user lets go (a write may still be running on another thread).
    transfer->handle.reset();
    return transfer;
}

void FileTransfer::handleDone(uint32_t id, ByteReader& reader) {
    Bytes digest = reader.take(32);
    std::shared_ptr<Incoming> transfer;
    std::optional<std::pair<double, double>> point;
    {
        std::lock_guard guard(lock_);
        transfer = takeIncoming(id);
        if (!transfer) return;
        // The file ends here, whatever its outcome; anything announced for its id since the offer goes too.
        forgetAnnounced(id);
        point = transfer->dropPoint;
    }
    bool intact = transfer->received == transfer->size && constantTimeEqual(transfer->hash.finish(), digest);
    if (!intact) {
        if (!transfer->partial.empty()) removeQuietly(transfer->partial);
        sendReceipt(id, false);
        report(transfer->name + " arrived damaged and was discarded");
        return;
    }
    bool discard;
    {
        std::lock_guard guard(lock_);
        discard = transfer->discard;
    }
    if (discard) {
        // A file of a replaced clipboard batch: confirmed to its sender, kept nowhere.
        if (!transfer->partial.empty()) removeQuietly(transfer->partial);
        sendReceipt(id, true);
        return;
    }
    // The receipt promises the file is kept: its data reaches the disk before it is placed.
    try {
        syncFile_(transfer->partial);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "cannot sync " + transfer->name);
    }
    if (transfer->batch && clipboardRoot_) {
        Path placed = place(transfer->partial, batchFolder(*transfer->batch), transfer->name);
        quarantine(placed);
        sendReceipt(id, true);
        clipArrived(placed, *transfer->batch, transfer->clipIndex);
        return;
    }
    Path folder = inbox_;
    if (point && callbacks_.destination) {
        if (auto chosen = callbacks_.destination(point->first, point->second)) folder = *chosen;
    }
    Path placed;
    try {
        placed = place(transfer->partial, folder, transfer->name);
    } catch (const std::system_error& error) {
        if (folder == inbox_) throw;
        // The chosen folder failed: the inbox is the fallback, and a second failure is reported.
        logDiagnostic(std::string("file channel: ") + error.what() + "; placing it in the inbox");
        placed = place(transfer->partial, inbox_, transfer->name);
    }
    quarantine(placed);
    sendReceipt(id, true);
    if (callbacks_.onReceived) callbacks_.onReceived(placed);
}

void FileTransfer::handlePlace(uint32_t id, ByteReader& reader) {
    float x = reader.f32();
    float y = reader.f32();
    auto inUnit = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for NaN
    if (!inUnit(x) || !inUnit(y)) return;
    const std::pair<double, double> point{static_cast<double>(x), static_cast<double>(y)};
    std::lock_guard guard(lock_);
    if (auto found = incoming_.find(id); found != incoming_.end()) {
        found->second->dropPoint = point;
    } else {
        placements_.put(id, point);
    }
}

}  // namespace kelpo
