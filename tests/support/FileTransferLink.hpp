#pragma once
// Two FileTransfer objects back to back in memory: each side's frames are delivered to the other by a
// thread of their own, one message at a time, like a session's receive loop. drop() cuts the link the
// way a session's teardown does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files/FileTransfer.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kelpo::test::TempFolder;

using kelpo::test::readFile;
using kelpo::test::writeFile;
using kelpo::test::writeSparseFile;
Bytes patternBytes(size_t size, uint8_t seed = 1);
/// Files in a folder whose name marks a partial file.
std::vector<fs::path> partialFiles(const fs::path& folder);

/// Everything one side reported, with waits that end at a deadline.
class Recorder {
public:
    FileTransfer::Callbacks callbacks();

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 10s);

    std::vector<FileTransfer::Progress> progress() const { return locked(progress_); }
    std::vector<fs::path> received() const { return locked(received_); }
    std::vector<std::string> failed() const { return locked(failed_); }
    std::vector<std::string> delivered() const { return locked(delivered_); }
    std::vector<std::vector<fs::path>> clipboardFiles() const { return locked(clipboardFiles_); }
    std::vector<int64_t> clipboardProgress() const { return locked(clipboardProgress_); }
    std::function<std::optional<fs::path>(double, double)> destination;

private:
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard guard(mutex_);
        return value;
    }
    template <typename T>
    void add(std::vector<T>& list, T value) {
        {
            std::lock_guard guard(mutex_);
            list.push_back(std::move(value));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FileTransfer::Progress> progress_;
    std::vector<fs::path> received_;
    std::vector<std::string> failed_;
    std::vector<std::string> delivered_;
    std::vector<std::vector<fs::path>> clipboardFiles_;
    std::vector<int64_t> clipboardProgress_;
};

/// Makes a channel whose end can be awaited: the last owner to let it go may be a served download's
/// thread, which the channel's destructor then hands to the thread reaper.
class ChannelEnd {
public:
    std::shared_ptr<FileTransfer> make(FileTransfer::Setup setup);
    /// Once the channel's last owner has let it go: waits until its destructor has returned and every
    /// thread it handed to the reaper has been joined, so nothing of it runs on. False at the deadline.
    bool wait(std::chrono::milliseconds deadline = 10s);

private:
    std::shared_ptr<std::promise<void>> destroyed_ = std::make_shared<std::promise<void>>();
    std::future<void> destroyedFuture_ = destroyed_->get_future();
};

/// One direction of the link: a queue of frames and the thread that hands them to the receiver.
class Pipe {
public:
    Pipe();
    ~Pipe();
    void setReceiver(std::function<void(uint8_t, ByteView)> receiver) { receiver_ = std::move(receiver); }
    void push(Bytes frame);
    int64_t queuedBytes() const;
    /// Frames handed over so far, in order (type, payload).
    std::vector<Frame> sent() const;
    /// Discards what is queued and everything pushed from now on.
    void cut();
    /// Waits until everything queued has been handled.
    bool drain(std::chrono::milliseconds deadline = 10s);

private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Bytes> queue_;
    std::vector<Frame> log_;
    int64_t queued_ = 0;
    bool busy_ = false;
    bool cut_ = false;
    std::function<void(uint8_t, ByteView)> receiver_;
    std::jthread thread_;
};

struct Options {
    std::optional<fs::path> browseRoot;
    std::optional<bool> acceptsUploads;
    bool clipboard = true;
    /// Receive into this folder instead of the side's own inbox.
    std::optional<fs::path> inbox;
    /// Runs on the receive loop between taking a chunk's write handle and writing (Probe only).
    std::function<void(uint32_t)> beforeChunkWrite;
    /// Stands in for the sync of a received file before it is placed (by default the real one).
    std::function<void(const fs::path&)> syncFile;
};

inline Options acceptingUploads() {
    Options options;
    options.acceptsUploads = true;
    return options;
}

inline Options browsing(const fs::path& root) {
    Options options;
    options.browseRoot = root;
    return options;
}

/// A viewer-like side and a host-like side joined by two pipes.
class Link {
public:
    Link(Options viewer, Options host);
    ~Link();

    TempFolder viewerInbox, hostInbox, viewerClipboard, hostClipboard;
    Recorder viewerEvents, hostEvents;
    Pipe toHost, toViewer;
    ChannelEnd viewerEnd, hostEnd;
    std::shared_ptr<FileTransfer> viewer, host;

    /// The session's teardown on both ends: the link is cut, then each side cancels with "disconnected".
    void drop();
};

/// One FileTransfer fed by hand: what it sends is recorded (chunks without their data), not delivered.
class Probe {
public:
    explicit Probe(Options options = {}, uint32_t firstID = 1, std::function<int64_t()> backlog = {});
    TempFolder inbox, clipboard;
    Recorder events;
    /// A test whose probe serves downloads lets `channel` go and waits on this before the end.
    ChannelEnd ended;
    std::shared_ptr<FileTransfer> channel;

    /// Hands the channel one message of `kind` with `body` as its payload.
    void feed(FileTransfer::Kind kind, const Bytes& body) { channel->handle(static_cast<uint8_t>(kind), body); }
    std::vector<Frame> sent() const;
    /// The sent messages of one kind.
    std::vector<Bytes> sent(FileTransfer::Kind kind) const;

private:
    mutable std::mutex mutex_;
    std::vector<Frame> sent_;
};

Bytes offerBody(uint32_t id, uint64_t size, const std::string& name);
Bytes chunkBody(uint32_t id, uint64_t offset, const Bytes& data);
Bytes doneBody(uint32_t id, const Bytes& digest);

}  // namespace kelpo::testing
