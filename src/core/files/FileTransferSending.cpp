// Sending files, and the receipt and cancel answers of the peer.
#include <system_error>

#include "core/connection/Errors.hpp"
#include "core/platform/Text.hpp"
#include "core/files/FileTransfer.hpp"

namespace kelpo {
namespace {

constexpr const char* cancelledText = "transfer cancelled";

std::string lossyText(ByteView bytes) { return decodeUTF8Lossy(bytes); }

}  // namespace

FileTransfer::SendingScope::~SendingScope() {
    std::optional<std::string> pending;
    {
        std::lock_guard guard(owner.lock_);
        pending = owner.endSending(id);
    }
    if (!pending) return;
    try {
        owner.report(*pending);
    } catch (...) {
        // An owner's callback that throws cannot end a destructor: the report is lost.
    }
}

bool FileTransfer::isCancelledSend(const std::exception& error) {
    const auto* rejected = dynamic_cast<const DVError*>(&error);
    return rejected && rejected->kind() == DVError::Kind::rejected && rejected->detail() == cancelledText;
}

uint32_t FileTransfer::send(const Path& file, std::optional<std::string> as, std::optional<uint32_t> id,
                            std::optional<std::pair<double, double>> droppedAt, std::stop_token stop) {
    return sendFile(file, std::move(as), id, droppedAt, std::move(stop), true);
}

uint32_t FileTransfer::sendFile(const Path& file, std::optional<std::string> as, std::optional<uint32_t> givenID,
                                std::optional<std::pair<double, double>> droppedAt, std::stop_token stop,
                                bool followLinks) {
    uint32_t id = 0;
    {
        std::lock_guard guard(lock_);
        id = givenID ? *givenID : takeID();
        beginSending(id);
    }
    SendingScope sending{*this, id};
    if (droppedAt) {
        ByteWriter body;
        body.u32(id).f32(static_cast<float>(droppedAt->first)).f32(static_cast<float>(droppedAt->second));
        sendFrame(Kind::place, body.data);
    }

    std::error_code error;
    auto status = followLinks ? std::filesystem::status(file, error) : std::filesystem::symlink_status(file, error);
    if (error) throw std::system_error(error, "cannot read " + file.filename().string());
    uint64_t size = 0;
    if (std::filesystem::is_regular_file(status)) {
        size = std::filesystem::file_size(file, error);
        if (error) size = 0;
    }
    std::string name = safeName(as ? *as : file.filename().string());
    {
        std::lock_guard guard(lock_);
        outgoing_[id] = name;
    }

    File input = File::openForReading(file, followLinks);
    {
        ByteWriter body;
        body.reserve(12 + name.size()).u32(id).u64(size).bytes(bytesOf(name));
        sendFrame(Kind::offer, body.data);
    }
    crypto::Sha256 digest;
    uint64_t offset = 0;
    auto checkCancelled = [&] {
        std::lock_guard guard(lock_);
        if (isCancelled(id)) throw DVError::rejected(cancelledText);
    };
    checkCancelled();

    Bytes data;
    Bytes frame;
    while (true) {
        waitForBacklog(id, stop);
        input.read(data, chunkSize);
        if (data.empty()) {
            ByteWriter body;
            body.u32(id).bytes(digest.finish());
            sendFrame(Kind::done, body.data);
            return id;
        }
        digest.update(data);
        // One allocation per chunk: the frame header, the fixed fields and the data.
        ByteWriter body;
        body.reserve(5 + 12 + data.size());
        body.u8(static_cast<uint8_t>(Kind::chunk)).u32(static_cast<uint32_t>(12 + data.size()));
        body.u32(id).u64(offset).bytes(data);
        if (send_) send_(std::move(body.data));
        offset += data.size();
        if (callbacks_.onProgress) callbacks_.onProgress(Progress{id, name, offset, size, false});
        checkCancelled();
    }
}

void FileTransfer::waitForBacklog(uint32_t id, const std::stop_token& stop) {
    while (backlog_ && backlog_() > backPressureThreshold) {
        if (waitForBacklog_) waitForBacklog_(backPressureThreshold, backPressurePause_);
        std::unique_lock guard(lock_);
        if (!waitForBacklog_) wake_.wait_for(guard, stop, backPressurePause_, [&] { return isCancelled(id); });
        if (stop.stop_requested()) throw Cancelled();
        if (isCancelled(id)) throw DVError::rejected(cancelledText);
    }
}

void FileTransfer::handleReceipt(uint32_t id, ByteReader& reader) {
    // A missing byte, or one other than 1, counts as damaged.
    bool intact = reader.remaining() >= 1 && reader.u8() == 1;
    std::string name;
    {
        std::lock_guard guard(lock_);
        auto found = outgoing_.find(id);
        if (found == outgoing_.end()) return;
        // Taken out under the lock, so a repeated receipt finds nothing and the callbacks run
        // unlocked.
        name = std::move(found->second);
        outgoing_.erase(found);
    }
    if (intact) {
        if (callbacks_.onDelivered) callbacks_.onDelivered(name);
    } else {
        report(name + " arrived damaged: send it again");
    }
}

void FileTransfer::handleCancel(uint32_t id, ByteReader& reader) {
    std::string reason = lossyText(reader.rest());
    std::optional<std::string> outgoingName;
    std::optional<std::string> requestedName;
    std::shared_ptr<Incoming> transfer;
    {
        std::lock_guard guard(lock_);
        if (auto found = outgoing_.find(id); found != outgoing_.end()) {
            outgoingName = std::move(found->second);
            outgoing_.erase(found);
        }
        transfer = takeIncoming(id);
        forgetAnnounced(id);
        // A download refused before its offer: forget the request and report it.
        if (!transfer) {
            if (auto found = requested_.find(id); found != requested_.end()) {
                requestedName = std::move(found->second);
                requested_.erase(found);
            }
        }
        // A send of that id still running stops at its next check and then reports the cancel, after
        // its last progress; nothing is kept for any other id.
        if (auto found = sending_.find(id); found != sending_.end()) {
            found->second.cancelled = true;
            if (!transfer && outgoingName) {
                found->second.pendingReport = *outgoingName + ": " + reason;
                outgoingName.reset();
            }
        }
    }
    wake_.notify_all();
    if (transfer) {
        std::error_code ignored;
        std::filesystem::remove(transfer->partial, ignored);
        report(transfer->name + ": " + reason);
    } else if (outgoingName) {
        report(*outgoingName + ": " + reason);
    } else if (requestedName) {
        report(*requestedName + ": " + reason);
    }
}

}  // namespace kelpo
