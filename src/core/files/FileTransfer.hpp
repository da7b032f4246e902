#pragma once
// The file channel of one end-to-end connection: single files both ways, browsing and downloads, and
// clipboard batches (inner messages 42 to 52). The same class runs on viewer and host; what an end
// allows follows from how it was built. It never touches the network: every message goes out as one
// complete inner frame through the `send` closure, and the owner feeds every received message of
// types 42 to 52 to handle(). Held by std::shared_ptr; one instance lives for one connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/connection/Protocol.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/Files.hpp"
#include "core/files/FileNames.hpp"
#include "core/files/IdTable.hpp"
#include "core/files/PartialFiles.hpp"

namespace kelpo {

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
public:
    using Path = std::filesystem::path;

    enum class Kind : uint8_t {
        offer = 42,
        chunk = 43,
        done = 44,
        cancel = 45,
        list = 46,
        listing = 47,
        get = 48,
        receipt = 49,
        place = 50,
        clip = 51,
        clipCancel = 52,
    };
    /// The kind of a message number; nothing outside 42...52.
    static std::optional<Kind> kind(uint8_t raw);

    static constexpr size_t chunkSize = 65'536;
    static constexpr size_t maxIncoming = 1'024;
    static constexpr size_t maxOpenFiles = 16;
    static constexpr size_t clipboardMaxFiles = 50;
    static constexpr uint64_t clipboardMaxBytes = 209'715'200;
    /// A sender waits while the connection has more than this many bytes queued.
    static constexpr int64_t backPressureThreshold = 524'288;
    /// Most folder entries in one listing.
    static constexpr size_t listingCap = 5'000;
    /// Age after which cleanClipboardRoot deletes a batch folder.
    static constexpr std::chrono::seconds clipboardFolderAge{86'400};

    /// One step of a transfer, reported after every chunk sent or received.
    struct Progress {
        uint32_t id = 0;
        std::string name;
        uint64_t bytes = 0;
        uint64_t total = 0;
        bool incoming = false;

        /// bytes / total; 1 when total is 0.
        double fraction() const { return total == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total); }
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    /// One row of a folder listing; JSON {"name": text, "dir": bool, "size": integer}.
    struct Entry {
        std::string name;
        bool dir = false;
        uint64_t size = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// The owner's side of the channel. Each closure may be called from any thread (the receive loop, a
    /// sending caller's thread, a served download's thread), never while the channel's lock is held.
    struct Callbacks {
        std::function<void(const Progress&)> onProgress;
        /// A received file is in its final place (not for clipboard files).
        std::function<void(const Path&)> onReceived;
        /// A transfer failed or the peer cancelled one; the text is for the user.
        std::function<void(const std::string&)> onFailed;
        /// The peer confirmed a sent file (its announced name).
        std::function<void(const std::string&)> onDelivered;
        /// An incoming clipboard batch is complete: its files in index order.
        std::function<void(const std::vector<Path>&)> onClipboardFiles;
        /// A clipboard batch of this many files is being received (once per announced file).
        std::function<void(int64_t)> onClipboardProgress;
        /// Host side: the folder for a file dropped at (x, y), or nothing for the inbox.
        std::function<std::optional<Path>(double, double)> destination;
    };

    struct Setup {
        /// Where received uploads and downloads are placed.
        Path inbox;
        /// The folder the peer may list and download from; nothing on the viewer.
        std::optional<Path> browseRoot;
        /// Whether unasked offers are taken; by default exactly when there is a browse root.
        std::optional<bool> acceptsUploads;
        /// Where incoming clipboard batches go; without it they are ignored.
        std::optional<Path> clipboardRoot;
        /// Bytes the connection holds queued and not yet sent.
        std::function<int64_t()> backlog;
        /// Hands one complete inner frame to the owner, which seals and queues it without blocking.
        std::function<void(Bytes)> send;
        Callbacks callbacks;
        /// Length of one wait while the connection's queue is over the threshold.
        std::chrono::milliseconds backPressurePause{15};
        /// Optional: blocks until the backlog is at most the given bytes or the given time has passed,
        /// so a sender resumes as soon as the queue drains instead of after a whole pause.
        std::function<void(int64_t, std::chrono::milliseconds)> waitForBacklog;
        /// First value of the id counter (tests start it near the wrap).
        uint32_t firstID = 1;
        /// Writes a received file's data to disk before it is placed and confirmed; throws
        /// std::system_error on failure. By default syncFile; tests observe when it runs.
        std::function<void(const Path&)> syncFile;
        /// Test seam: runs on the receive loop once a chunk's write handle is taken, before the write.
        std::function<void(uint32_t)> beforeChunkWrite;
    };

    /// A blocking call ended because its stop token was triggered.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("cancelled") {}
    };

    explicit FileTransfer(Setup setup);
    /// Stops served downloads and waits for their threads.
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    /// Processes one inner message. False, doing nothing, for a type outside 42...52; true otherwise,
    /// whatever the outcome (failures go to onFailed). Called by the receive loop, one message at a
    /// time; may write, move and list files.
    bool handle(uint8_t type, ByteView payload);

    /// Ends the channel: deletes the partial files of every incoming transfer, forgets download
    /// requests, fails every pending list() with DVError::rejected(reason), and cancels every file this
    /// end is sending or has sent without an answer yet. Each unfinished file (sent, received or
    /// requested; not clipboard files being received) is reported through onFailed as
    /// "<name>: <reason>" after the lock is released. Later sends, listings and downloads fail at once.
    /// Safe from any thread; may be called while the owner holds its own lock.
    void cancelAll(const std::string& reason);

    // Sending (FileTransferSending.cpp)

    /// Sends one local file: an optional drop point, the offer with the cleaned name (`as`, else the
    /// file's own name), chunks of chunkSize while watching the backlog, then done with the SHA-256
    /// digest. Returns the transfer id once done is handed to `send`; the peer's answer arrives later
    /// through onDelivered or onFailed. Throws std::system_error when the file cannot be read,
    /// DVError::rejected("transfer cancelled") when the id was cancelled (by the peer or cancelAll),
    /// Cancelled when `stop` is triggered. Any thread; calls may overlap. The peer's cancel of a file
    /// being sent is reported through onFailed by the send itself, after the file's last progress.
    uint32_t send(const Path& file, std::optional<std::string> as = std::nullopt, std::optional<uint32_t> id = std::nullopt,
                  std::optional<std::pair<double, double>> droppedAt = std::nullopt, std::stop_token stop = {});
    /// True for the error send() throws for a cancelled file. Such a file is reported through onFailed
    /// with the cancel's reason, so a caller need not show this error as well.
    static bool isCancelledSend(const std::exception& error);

    // Browsing and downloads (FileTransferBrowsing.cpp)

    /// Asks the peer for one folder (relative to its browse root, "" for the root) and waits for the
    /// answer. Throws DVError::rejected with the peer's error text or the cancelAll reason, or Cancelled
    /// when `stop` is triggered. Any thread.
    std::vector<Entry> list(const std::string& path, std::stop_token stop = {});
    /// Asks the peer for one file and returns at once; the download is reported through the callbacks.
    void get(const std::string& path);
    /// A peer's path mapped into the browse root with every symbolic link resolved; nothing without a
    /// browse root, for a path that does not exist or for one that leads outside the root.
    std::optional<Path> resolve(const std::string& path) const;

    // Clipboard files (FileTransferClipboard.cpp)

    /// Sends the regular files among `files` as one clipboard batch, one after another; returns early,
    /// without error, once a newer batch replaces this one. Throws DVError::rejected with the
    /// user-facing limit texts, or the error of a file's send. Any thread.
    void sendClipboardFiles(const std::vector<Path>& files, std::stop_token stop = {});
    /// Deletes the items of `folder` last modified more than clipboardFolderAge ago; a missing folder
    /// or an item that cannot be deleted is skipped.
    static void cleanClipboardRoot(const Path& folder);

private:
    struct Incoming {
        std::string name;
        uint64_t size = 0;
        Path partial;
        /// Marks the partial file held, so no cleaning of stale ones removes it while the transfer lives.
        PartialFile held;
        std::shared_ptr<File> handle;
        uint64_t received = 0;
        crypto::Sha256 hash;
        /// The clipboard batch and index the file was announced with, settled at its offer.
        std::optional<uint32_t> batch;
        int clipIndex = 0;
        /// Where the peer dropped the file, from a drop point announced before the offer or sent after it.
        std::optional<std::pair<double, double>> dropPoint;
        /// A file of a replaced clipboard batch: it runs to its end and is confirmed, but nothing is
        /// written or kept (guarded by lock_).
        bool discard = false;
    };
    struct ClipBatch {
        int count = 0;
        std::map<int, Path> files;
        int offers = 0;
        uint64_t bytes = 0;
    };
    struct ClipMember {
        uint32_t batch = 0;
        int index = 0;
    };
    struct PendingListing {
        bool done = false;
        std::vector<Entry> entries;
        std::optional<std::string> error;
    };
    struct Server {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct Sending {
        int calls = 0;
        bool cancelled = false;
        /// The report of the peer's cancel of a file still being sent: the send makes it as it stops,
        /// so it comes after the file's last progress.
        std::optional<std::string> pendingReport;
    };

    uint32_t takeID();  // under lock_
    void sendFrame(Kind kind, ByteView body) const;
    void sendCancel(uint32_t id, const std::string& reason) const;
    void report(const std::string& text) const;
    bool isCancelled(uint32_t id) const;  // under lock_
    /// Marks an id as being sent until the matching endSending, so the peer's cancel reaches it (under lock_).
    void beginSending(uint32_t id);
    /// Under lock_; returns the cancel report left for the send to make, if any.
    std::optional<std::string> endSending(uint32_t id);
    /// Forgets the drop point and the clipboard announcement of a file that has ended (under lock_).
    void forgetAnnounced(uint32_t id);
    /// Ends a beginSending when it goes out of scope, making the cancel report left for the send.
    struct SendingScope {
        FileTransfer& owner;
        uint32_t id;
        ~SendingScope();
    };
    uint32_t sendFile(const Path& file, std::optional<std::string> as, std::optional<uint32_t> id,
                      std::optional<std::pair<double, double>> droppedAt, std::stop_token stop, bool followLinks);
    void waitForBacklog(uint32_t id, const std::stop_token& stop);

    void handleReceipt(uint32_t id, ByteReader& reader);
    void handleCancel(uint32_t id, ByteReader& reader);
    void handleOffer(uint32_t id, ByteReader& reader);
    void handleChunk(uint32_t id, ByteReader& reader);
    /// Ends an incoming file whose partial file could not be opened or written, as a cancel does: deletes
    /// the partial file, sends the sender a cancel whose reason is "cannot write <name>: " and the
    /// system's text, and reports that text. The file's later chunks and done are then ignored.
    void endUnwritable(uint32_t id, const std::shared_ptr<Incoming>& transfer, std::error_code error);
    /// Sends the sender a cancel of a file that cannot be written ("cannot write <name>: " and the
    /// system's text) and reports the same text.
    void refuseUnwritable(uint32_t id, const std::string& name, std::error_code error);
    void handleDone(uint32_t id, ByteReader& reader);
    void handlePlace(uint32_t id, ByteReader& reader);
    void handleList(uint32_t id, ByteReader& reader);
    void handleListing(uint32_t id, ByteReader& reader);
    void handleGet(uint32_t id, ByteReader& reader);
    void handleClip(uint32_t batch, ByteReader& reader);
    void handleClipCancel(uint32_t batch);

    std::shared_ptr<File> writer(uint32_t id, Incoming& transfer);       // under lock_
    std::shared_ptr<Incoming> takeIncoming(uint32_t id);                   // under lock_
    void sendReceipt(uint32_t id, bool ok) const;
    Bytes listingJSON(const std::string& path) const;
    /// Takes a batch out of clipBatches (under lock_). Its files in flight are taken out too when
    /// `refuse` is set (their ids are returned), else left to run to their end and be discarded.
    std::vector<uint32_t> dropBatch(uint32_t batch, bool refuse);
    /// Deletes a dropped batch's folder and tells the sender the refused files in flight are not wanted.
    void finishDroppedBatch(uint32_t batch, const std::vector<uint32_t>& refused, const std::string& reason);
    void clipArrived(const Path& file, uint32_t batch, int index);
    void removeClipFolder(uint32_t batch) const;
    Path batchFolder(uint32_t batch) const;

    // Fixed at construction.
    const std::function<void(Bytes)> send_;
    const std::function<int64_t()> backlog_;
    const Path inbox_;
    const std::optional<Path> browseRoot_;
    const bool acceptsUploads_;
    const std::optional<Path> clipboardRoot_;
    const Callbacks callbacks_;
    const std::chrono::milliseconds backPressurePause_;
    const std::function<void(int64_t, std::chrono::milliseconds)> waitForBacklog_;
    const std::function<void(const Path&)> syncFile_;
    const std::function<void(uint32_t)> beforeChunkWrite_;

    // Everything below is guarded by lock_.
    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    uint32_t nextID_;
    std::unordered_map<uint32_t, std::string> outgoing_;
    // The peer announces these ahead of a file; the offer moves its entry into the incoming file, and
    // at most maxIncoming entries of files not yet offered are held (the oldest go first).
    IdTable<std::pair<double, double>> placements_{maxIncoming};
    IdTable<ClipMember> clipOf_{maxIncoming};
    std::unordered_map<uint32_t, ClipBatch> clipBatches_;
    std::optional<uint32_t> outgoingClipBatch_;
    std::unordered_map<uint32_t, std::shared_ptr<Incoming>> incoming_;
    /// Ids being sent, or served from their request on, and whether the peer cancelled them.
    std::unordered_map<uint32_t, Sending> sending_;
    std::unordered_map<uint32_t, std::shared_ptr<PendingListing>> listings_;
    std::unordered_map<uint32_t, std::string> requested_;
    std::vector<uint32_t> openOrder_;
    std::optional<std::string> endedReason_;
    std::vector<Server> servers_;
    /// Stale partial files are cleaned from the inbox once, when the first file into it arrives.
    std::once_flag inboxCleaning_;
};

}  // namespace kelpo
