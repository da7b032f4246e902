/*
 * Runs file transfers in memory for tests, between two channels or against one fed by hand. In a
 * Link, a channel's send callback pushes frames into a Pipe, whose thread strips the header and
 * calls the other channel's handle; the bytes still queued there are the sender's backlog.
 * Callbacks land in a Recorder, where tests wait for them. Teardown keeps an order: cut the pipes,
 * cancel the channels, release them, then wait for their ends.
 */
#include "support/FileTransferLink.hpp"

#include <fstream>

#include "core/platform/Crypto.hpp"
#include "core/platform/ThreadReaper.hpp"

namespace kelpo::testing {


// The same size and seed give the same bytes. The unsigned arithmetic wraps, and the + 1 keeps
// seed 0 from starting at state 0.
Bytes patternBytes(size_t size, uint8_t seed) {
    Bytes data(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the lowest bits of such a generator repeat quickly. With seed 0
        // the state goes from 1 to 1103527590, which shifts to 16838, so the first byte is 198.
        byte = static_cast<uint8_t>(state >> 16);
    }
    return data;
}

std::vector<fs::path> partialFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    // A missing folder gives an empty list, and an error midway ends the walk with what was found
    // so far; neither throws.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename().string().ends_with(".kelpopart")) found.push_back(it->path());
    }
    return found;
}

FileTransfer::Callbacks Recorder::callbacks() {
    FileTransfer::Callbacks callbacks;
    callbacks.onProgress = [this](const FileTransfer::Progress& p) { add(progress_, p); };
    callbacks.onReceived = [this](const fs::path& p) { add(received_, p); };
    callbacks.onFailed = [this](const std::string& t) { add(failed_, t); };
    callbacks.onDelivered = [this](const std::string& t) { add(delivered_, t); };
    callbacks.onClipboardFiles = [this](const std::vector<fs::path>& f) { add(clipboardFiles_, f); };
    callbacks.onClipboardProgress = [this](int64_t n) { add(clipboardProgress_, n); };
    callbacks.destination = [this](double x, double y) -> std::optional<fs::path> {
        return destination ? destination(x, y) : std::nullopt;
    };
    return callbacks;
}

bool Recorder::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock guard(mutex_);
    while (true) {
        // The condition may call the getters, which lock this same non-recursive mutex, so it must
        // run unlocked.
        guard.unlock();
        bool met = condition();
        guard.lock();
        if (met) return true;
        // A change between the check and this wait would wake nobody, so the condition is looked
        // at again after at most 20 ms.
        if (changed_.wait_until(guard, std::min(until, std::chrono::steady_clock::now() + 20ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until) {
            guard.unlock();
            return condition();
        }
    }
}

// thread_ is the last member: the mutex, queue and flags exist before run starts and outlive the
// joined thread.
Pipe::Pipe() : thread_([this](std::stop_token stop) { run(stop); }) {}

// Frames still queued are handled before the thread ends, since the wait in run returns true while
// the queue holds any; the jthread member then joins.
Pipe::~Pipe() {
    thread_.request_stop();
    changed_.notify_all();
}

void Pipe::push(Bytes frame) {
    {
        std::lock_guard guard(mutex_);
        if (cut_) return;
        queued_ += static_cast<int64_t>(frame.size());
        queue_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

int64_t Pipe::queuedBytes() const {
    std::lock_guard guard(mutex_);
    return queued_;
}

std::vector<Frame> Pipe::sent() const {
    std::lock_guard guard(mutex_);
    return log_;
}

void Pipe::cut() {
    std::unique_lock guard(mutex_);
    cut_ = true;
    queue_.clear();
    queued_ = 0;
    // Waits for the message being handled, as a session's teardown follows its receive loop.
    changed_.wait(guard, [&] { return !busy_; });
}

bool Pipe::drain(std::chrono::milliseconds deadline) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, deadline, [&] { return queue_.empty() && !busy_; });
}

void Pipe::run(std::stop_token stop) {
    while (true) {
        Bytes frame;
        {
            std::unique_lock guard(mutex_);
            if (!changed_.wait(guard, stop, [&] { return !queue_.empty(); })) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= static_cast<int64_t>(frame.size());
            // Set under the lock that pops the frame, so cut and drain cannot take a frame in hand
            // for an idle pipe.
            busy_ = true;
        }
        // Byte 0 is the type and bytes 1 to 4 are skipped, so a frame needs at least 5 bytes; one
        // of 9 yields a payload of 4.
        Frame parsed{frame[0], Bytes(frame.begin() + 5, frame.end())};
        // Runs without the mutex, so the receiver may push frames. It must not call cut on its own
        // pipe, which waits for it to return.
        if (receiver_) receiver_(parsed.type, parsed.payload);
        {
            std::lock_guard guard(mutex_);
            log_.push_back(std::move(parsed));
            busy_ = false;
        }
        changed_.notify_all();
    }
}

std::shared_ptr<FileTransfer> ChannelEnd::make(FileTransfer::Setup setup) {
    // The deleter shares the promise and sets it after delete, so a ready future means the
    // destructor has returned. A promise can be set once, so one ChannelEnd serves one channel.
    return std::shared_ptr<FileTransfer>(new FileTransfer(std::move(setup)), [destroyed = destroyed_](FileTransfer* channel) {
        delete channel;
        destroyed->set_value();
    });
}

bool ChannelEnd::wait(std::chrono::milliseconds deadline) {
    if (destroyedFuture_.wait_for(deadline) != std::future_status::ready) return false;
    // A served download's thread that let the channel go last was handed to the reaper before that.
    return ThreadReaper::waitForAll(deadline);
}

namespace {

std::shared_ptr<FileTransfer> makeSide(const Options& options, const TempFolder& inbox, const TempFolder& clipboard,
                                       Recorder& events, Pipe& out, ChannelEnd& end) {
    FileTransfer::Setup setup;
    setup.inbox = options.inbox.value_or(inbox.path());
    setup.browseRoot = options.browseRoot;
    setup.acceptsUploads = options.acceptsUploads;
    if (options.clipboard) setup.clipboardRoot = clipboard.path();
    setup.backlog = [&out] { return out.queuedBytes(); };
    setup.send = [&out](Bytes frame) { out.push(std::move(frame)); };
    setup.callbacks = events.callbacks();
    setup.backPressurePause = 1ms;
    setup.syncFile = options.syncFile;
    return end.make(std::move(setup));
}

}  // namespace

Link::Link(Options viewerOptions, Options hostOptions) {
    viewer = makeSide(viewerOptions, viewerInbox, viewerClipboard, viewerEvents, toHost, viewerEnd);
    host = makeSide(hostOptions, hostInbox, hostClipboard, hostEvents, toViewer, hostEnd);
    toHost.setReceiver([this](uint8_t type, ByteView payload) { EXPECT_TRUE(host->handle(type, payload)); });
    toViewer.setReceiver([this](uint8_t type, ByteView payload) { EXPECT_TRUE(viewer->handle(type, payload)); });
}

Link::~Link() {
    // Once both cuts return, no receiver is running or will run, so the pointers the receivers use
    // can be reset below.
    toHost.cut();
    toViewer.cut();
    toHost.drain();
    toViewer.drain();
    // A served download holds its channel and reports to a recorder while it runs: stop it and wait
    // for its end, so no thread of theirs outlives the recorders.
    viewer->cancelAll("disconnected");
    host->cancelAll("disconnected");
    // A test still holding a copy of either pointer keeps that channel alive, and the wait below
    // then fails at its deadline.
    viewer.reset();
    host.reset();
    const bool viewerEnded = viewerEnd.wait();
    EXPECT_TRUE(viewerEnded && hostEnd.wait()) << "a served download outlived its link";
}

void Link::drop() {
    toHost.cut();
    toViewer.cut();
    viewer->cancelAll("disconnected");
    host->cancelAll("disconnected");
}

Probe::Probe(Options options, uint32_t firstID, std::function<int64_t()> backlog) {
    FileTransfer::Setup setup;
    setup.inbox = options.inbox.value_or(inbox.path());
    setup.browseRoot = options.browseRoot;
    setup.acceptsUploads = options.acceptsUploads;
    if (options.clipboard) setup.clipboardRoot = clipboard.path();
    setup.backlog = std::move(backlog);
    setup.send = [this](Bytes frame) {
        std::lock_guard guard(mutex_);
        // Chunk data is not kept: only the id and offset.
        auto end = frame[0] == static_cast<uint8_t>(FileTransfer::Kind::chunk) ? frame.begin() + 17 : frame.end();
        // A chunk is cut at byte 17: 5 of header, 4 of id and 8 of offset, which leaves a recorded
        // payload of 12 bytes.
        sent_.push_back(Frame{frame[0], Bytes(frame.begin() + 5, end)});
    };
    setup.callbacks = events.callbacks();
    setup.backPressurePause = 1ms;
    setup.firstID = firstID;
    setup.syncFile = options.syncFile;
    setup.beforeChunkWrite = options.beforeChunkWrite;
    channel = ended.make(std::move(setup));
}

std::vector<Frame> Probe::sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
}

std::vector<Bytes> Probe::sent(FileTransfer::Kind kind) const {
    std::vector<Bytes> found;
    for (const auto& frame : sent()) {
        if (frame.type == static_cast<uint8_t>(kind)) found.push_back(frame.payload);
    }
    return found;
}

// Like the two bodies below, this has no 5-byte frame header, because Probe::feed passes it
// straight to handle.
Bytes offerBody(uint32_t id, uint64_t size, const std::string& name) {
    ByteWriter w;
    w.u32(id).u64(size).bytes(bytesOf(name));
    return w.data;
}

Bytes chunkBody(uint32_t id, uint64_t offset, const Bytes& data) {
    ByteWriter w;
    w.u32(id).u64(offset).bytes(data);
    return w.data;
}

// The digest goes in as given, so a test can send one that does not match the data.
Bytes doneBody(uint32_t id, const Bytes& digest) {
    ByteWriter w;
    w.u32(id).bytes(digest);
    return w.data;
}

}  // namespace kelpo::testing
