// Clipboard files: sending a batch, receiving clip announcements and cancels, delivering a complete
// batch, and cleaning old batch folders.
#include <system_error>

#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"
#include "core/files/FileTransfer.hpp"

namespace kelpo {
namespace {

// Draws random numbers until one is not zero. The first byte is the highest: bytes 0, 0, 1, 2 give
// 258.
uint32_t newBatchNumber() {
    while (true) {
        Bytes random = randomBytes(4);
        uint32_t value = (uint32_t{random[0]} << 24) | (uint32_t{random[1]} << 16) | (uint32_t{random[2]} << 8) | random[3];
        if (value != 0) return value;
    }
}

}  // namespace

// Filters and checks the files, replaces the previous batch, then announces and sends one file at
// a time. Limits are checked before the old batch is touched, so a rejected call leaves it
// running.
void FileTransfer::sendClipboardFiles(const std::vector<Path>& files, std::stop_token stop) {
    std::vector<Path> kept;
    uint64_t total = 0;
    for (const auto& file : files) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error) || error) continue;
        kept.push_back(file);
        uint64_t size = std::filesystem::file_size(file, error);
        // A file whose size cannot be read counts as 0 but stays in the batch; its own send then
        // succeeds or throws.
        total += error ? 0 : size;
    }
    if (kept.empty()) throw DVError::rejected("Folders can't be copied: drag them onto the remote screen instead");
    // Both limits are inclusive: 50 files totalling exactly 209,715,200 bytes pass, 51 files do
    // not.
    if (kept.size() > clipboardMaxFiles || total > clipboardMaxBytes) {
        throw DVError::rejected("Too many or too big to copy (max " + std::to_string(clipboardMaxFiles) +
                                " files, 200 MB): drag them instead");
    }

    uint32_t batch = newBatchNumber();
    std::optional<uint32_t> old;
    {
        std::lock_guard guard(lock_);
        // Swapping the number under the lock makes the latest caller win; an older call notices at
        // its next file.
        old = outgoingClipBatch_;
        outgoingClipBatch_ = batch;
    }
    if (old) {
        ByteWriter body;
        body.u32(*old);
        // The old batch may already be complete at the peer, where handleClipCancel() ignores a
        // number it no longer holds.
        sendFrame(Kind::clipCancel, body.data);
    }
    for (size_t index = 0; index < kept.size(); ++index) {
        uint32_t id = 0;
        {
            std::lock_guard guard(lock_);
            // Checked before each file, so a replaced batch finishes the file in progress but
            // starts no other.
            if (outgoingClipBatch_ != batch) return;
            id = takeID();
            // From its announcement on, so a cancel that overtakes the offer still stops the file.
            beginSending(id);
        }
        // Created before anything is sent, so an exception from the calls below still ends the
        // marking.
        SendingScope sending{*this, id};
        ByteWriter body;
        // Index and count refer to the kept files: from a folder, a and b, the peer sees a as 0 of
        // 2 and b as 1 of 2. Both fit in a byte because of the file limit.
        body.u32(batch).u8(static_cast<uint8_t>(index)).u8(static_cast<uint8_t>(kept.size())).u32(id);
        sendFrame(Kind::clip, body.data);
        send(kept[index], std::nullopt, id, std::nullopt, stop);
    }
}

// Needs a clipboard root; callers must check that there is one.
FileTransfer::Path FileTransfer::batchFolder(uint32_t batch) const { return *clipboardRoot_ / std::to_string(batch); }

// Records which batch and index a coming file belongs to. Only one incoming batch is held at a
// time, so an announcement with a new number drops the others.
void FileTransfer::handleClip(uint32_t batch, ByteReader& reader) {
    int index = reader.u8();
    int count = reader.u8();
    uint32_t file = reader.u32();
    if (count == 0 || count > static_cast<int>(clipboardMaxFiles) || index >= count) return;
    if (!clipboardRoot_) return;
    std::vector<uint32_t> dropped;
    {
        std::lock_guard guard(lock_);
        for (const auto& [number, pending] : clipBatches_) {
            if (number != batch) dropped.push_back(number);
        }
        // Runs after the loop above because dropBatch() erases from the map being walked.
        for (uint32_t number : dropped) dropBatch(number, false);
        // Does nothing if the batch exists, so the count of its first announcement stays in force.
        clipBatches_.try_emplace(batch, ClipBatch{count, {}, 0, 0});
        clipOf_.put(file, ClipMember{batch, index});
    }
    for (uint32_t number : dropped) removeClipFolder(number);
    if (callbacks_.onClipboardProgress) callbacks_.onClipboardProgress(count);
}

void FileTransfer::handleClipCancel(uint32_t batch) {
    {
        std::lock_guard guard(lock_);
        // A delivered batch has left the table, so a late cancel does not delete the folder of
        // files already handed over.
        if (!clipBatches_.count(batch)) return;
        dropBatch(batch, false);
    }
    removeClipFolder(batch);
}

std::vector<uint32_t> FileTransfer::dropBatch(uint32_t batch, bool refuse) {
    clipBatches_.erase(batch);
    std::vector<uint32_t> inFlight;
    for (const auto& [id, transfer] : incoming_) {
        // Ids are collected first, since taking a file out changes incoming_ during the walk.
        if (transfer->batch == batch) inFlight.push_back(id);
    }
    for (uint32_t id : inFlight) {
        if (refuse) {
            takeIncoming(id);
            forgetAnnounced(id);
        } else {
            // The sender lets a file in flight run to its end: it is received and confirmed, not kept.
            auto& transfer = *incoming_.at(id);
            transfer.discard = true;
            transfer.handle.reset();
            std::erase(openOrder_, id);
        }
    }
    // Files left to run must not be refused, so the caller gets no ids for them.
    if (!refuse) inFlight.clear();
    return inFlight;
}

void FileTransfer::finishDroppedBatch(uint32_t batch, const std::vector<uint32_t>& refused, const std::string& reason) {
    removeClipFolder(batch);
    for (uint32_t id : refused) sendCancel(id, reason);
}

// Adds a finished file and delivers the batch once each index is present. The map is keyed by
// index: arrivals 2, 0, 1 are delivered as 0, 1, 2, and a repeated index replaces its path without
// counting twice.
void FileTransfer::clipArrived(const Path& file, uint32_t batch, int index) {
    std::vector<Path> complete;
    {
        std::lock_guard guard(lock_);
        auto found = clipBatches_.find(batch);
        // The batch was dropped while the file was being finished, so there is nothing to deliver.
        if (found == clipBatches_.end()) return;
        found->second.files[index] = file;
        if (static_cast<int>(found->second.files.size()) != found->second.count) return;
        for (auto& [position, path] : found->second.files) complete.push_back(std::move(path));
        // Erased before the callback, so later cancels or new batches leave the delivered files
        // alone.
        clipBatches_.erase(found);
    }
    if (callbacks_.onClipboardFiles) callbacks_.onClipboardFiles(complete);
}

void FileTransfer::removeClipFolder(uint32_t batch) const {
    if (!clipboardRoot_) return;
    std::error_code ignored;
    std::filesystem::remove_all(batchFolder(batch), ignored);
}

void FileTransfer::cleanClipboardRoot(const Path& folder) {
    auto limit = std::filesystem::file_time_type::clock::now() - clipboardFolderAge;
    std::error_code error;
    std::filesystem::directory_iterator items(folder, error);
    if (error) return;
    // Paths are collected before deleting, so the folder is not changed while it is being
    // iterated.
    std::vector<Path> old;
    for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code timeError;
        auto modified = it->last_write_time(timeError);
        // Only items strictly older than the limit go; one whose time cannot be read is kept.
        if (!timeError && modified < limit) old.push_back(it->path());
    }
    for (const auto& item : old) {
        std::error_code ignored;
        std::filesystem::remove_all(item, ignored);
    }
}

}  // namespace kelpo
