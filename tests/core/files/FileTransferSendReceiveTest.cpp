// Sending and receiving single files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/FileTransferLink.hpp"
#include "support/SmallFileSystem.hpp"
#include "core/connection/Errors.hpp"
#include "core/files/FileNames.hpp"
#include "core/files/PartialFiles.hpp"
#include "core/platform/Files.hpp"
#include "core/platform/Crypto.hpp"

using namespace kelpo;
using namespace kelpo::testing;
using Kind = FileTransfer::Kind;
using kelpo::test::SmallFileSystem;

namespace {

// Drives single-file transfers frame by frame and checks what each end sends, reports and leaves
// on disk. Tests with a Link run a viewer and a host against each other over two pipes; those with
// a Probe feed hand-built frames to one channel and read its answers back. In both, a file goes as
// an offer, its chunks in offset order and a done frame with the SHA-256, which the receiver
// answers with a receipt or a cancel. Incoming data collects in a hidden `.name.id.kelpopart` file
// that takes its final name only after the digest matches. The helpers here decode chunk frames,
// play a receiver of another process and count open descriptors.
struct ChunkInfo {
    uint64_t offset;
    size_t size;
    bool operator==(const ChunkInfo&) const = default;
};

// Reads each chunk payload as a 4-byte id, an 8-byte offset and the data, so the size is whatever
// remains after 12 bytes. The id is dropped: frames of two transfers would be mixed in the result,
// and the caller uses it on a pipe that carried one file.
std::vector<ChunkInfo> chunksIn(const std::vector<Frame>& frames) {
    std::vector<ChunkInfo> chunks;
    for (const auto& frame : frames) {
        if (frame.type != static_cast<uint8_t>(Kind::chunk)) continue;
        ByteReader reader(frame.payload);
        // Read only to move past the id; without it the offset would be taken from the wrong
        // bytes.
        reader.u32();
        uint64_t offset = reader.u64();
        chunks.push_back({offset, static_cast<size_t>(reader.remaining())});
    }
    return chunks;
}

/// A receiver in another process: its partial file, marked held through an open of the folder of its
/// own, the way every receiver holds its partial files.
class OtherReceiver {
public:
    // The folder is opened from partial_, not from the parameter, which has been moved from by
    // then. That relies on partial_ being declared before marks_.
    explicit OtherReceiver(fs::path partial)
        : partial_(std::move(partial)), marks_(FolderMarks::open(partial_.parent_path())) {
        // The mark comes before the file is written, so the file does not exist unmarked at any
        // moment in which a clean-up could take it for a stale one.
        EXPECT_TRUE(marks_.hold(partialFileMark(partial_.filename().string())));
        writeFile(partial_, contents_);
    }

    /// The file is still there under its name, unchanged.
    bool intact() const { return fs::is_regular_file(fs::symlink_status(partial_)) && readFile(partial_) == contents_; }

private:
    fs::path partial_;
    // Kept as a member because the mark was made through this open of the folder; it has to last
    // as long as the test wants the file to count as held.
    FolderMarks marks_;
    Bytes contents_ = patternBytes(3, 5);
};

/// Descriptors of this process open on partial files (write handles) or on `folder` itself (the open
/// its partial files are marked held through).
struct PartialHandles {
    int writers = 0;
    int folders = 0;
};

// Reads the process's descriptor table under /proc, so it works on Linux only. The folder count
// compares whole paths, while the writer count goes by name alone and includes partial files in
// other folders. A test that uses it must therefore have no other channel with open partial files
// in the process.
PartialHandles openPartialHandles(const fs::path& folder) {
    PartialHandles count;
    // The links under /proc hold resolved paths, so a temporary folder reached through a symlink
    // would not compare equal without this.
    const fs::path opened = fs::canonical(folder);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = fs::read_symlink(fd.path(), error);
        // A descriptor can be closed between the listing and the reading of its link; such an
        // entry is passed over instead of failing the test.
        if (error) continue;
        if (target == opened) ++count.folders;
        // A search within the path, not a test of its ending: Linux appends " (deleted)" to the
        // link of a file that was removed while open, and such a handle must still count.
        if (target.string().find(".kelpopart") != std::string::npos) ++count.writers;
    }
    return count;
}

}  // namespace

// Covers the sizes around a chunk's edge: nothing, exactly one full chunk, one byte more, and many
// chunks with a short last one. Each size gets a fresh link, so the frames and events counted
// below belong to one file.
TEST(FileTransferSending, FilesOfEverySizeArriveIntactAndConfirmed) {
    // `chunks` lists the exact split. For size 0 an empty list means that no chunk may be sent;
    // for the large file it means only that the list is not spelled out, and the count is checked
    // instead.
    struct Case {
        size_t size;
        std::vector<ChunkInfo> chunks;
    } cases[] = {
        {0, {}},
        {65'536, {{0, 65'536}}},
        {65'537, {{0, 65'536}, {65'536, 1}}},
        {16 * 1024 * 1024 + 123, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Link link({}, acceptingUploads());
        TempFolder source;
        Bytes data = patternBytes(c.size, 3);
        writeFile(source / "payload.bin", data);

        uint32_t id = link.viewer->send(source / "payload.bin");
        ASSERT_TRUE(link.viewerEvents.waitFor([&] { return link.viewerEvents.delivered().size() == 1; }));
        EXPECT_EQ(link.viewerEvents.delivered()[0], "payload.bin");
        ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.received().size() == 1; }));
        EXPECT_EQ(link.hostEvents.received()[0], link.hostInbox / "payload.bin");
        EXPECT_EQ(readFile(link.hostInbox / "payload.bin"), data);
        EXPECT_TRUE(partialFiles(link.hostInbox.path()).empty());
        EXPECT_TRUE(link.hostEvents.failed().empty());
        EXPECT_TRUE(link.viewerEvents.failed().empty());

        ASSERT_TRUE(link.toHost.drain());
        auto frames = link.toHost.sent();
        auto chunks = chunksIn(frames);
        // Tells the two meanings of an empty list apart: the empty file is compared with it, the
        // large file is not.
        if (!c.chunks.empty() || c.size == 0) {
            EXPECT_EQ(chunks, c.chunks);
        }
        // The size divided by 65,536, rounded up: 0 gives 0, 65,536 gives 1, 65,537 gives 2, and
        // 16 MiB + 123 gives 256 full chunks and one of 123 bytes, so 257.
        EXPECT_EQ(chunks.size(), (c.size + 65'535) / 65'536);
        // The done payload is the id followed by the 32-byte digest, and it has to be the last
        // frame, since the receiver judges the file by what it has when done arrives.
        ByteReader done(frames.back().payload);
        EXPECT_EQ(frames.back().type, static_cast<uint8_t>(Kind::done));
        EXPECT_EQ(done.u32(), id);
        EXPECT_EQ(done.take(32), crypto::sha256(data));

        // Progress is reported once per chunk on each side, so an empty file reports none and
        // there is no last entry to look at.
        auto sentProgress = link.viewerEvents.progress();
        EXPECT_EQ(sentProgress.size(), chunks.size());
        if (!sentProgress.empty()) {
            EXPECT_EQ(sentProgress.back(), (FileTransfer::Progress{id, "payload.bin", c.size, c.size, false}));
        }
        EXPECT_EQ(link.hostEvents.progress().size(), chunks.size());
    }
}

// 0.5 is 0x3F000000 and 0.25 is 0x3E800000 as single-precision floats, written high byte first
// after the id. The last check pins the order: the place frame goes out before anything else of
// the file, so the receiver knows the drop point when the offer comes.
TEST(FileTransferSending, DropPointIsSentAsSinglePrecisionBitPatterns) {
    Probe probe;
    TempFolder source;
    writeFile(source / "a", {});
    uint32_t id = probe.channel->send(source / "a", std::nullopt, std::nullopt, std::pair{0.5, 0.25});
    auto places = probe.sent(Kind::place);
    ASSERT_EQ(places.size(), 1u);
    ByteWriter expected;
    expected.u32(id).bytes(Bytes{0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0});
    EXPECT_EQ(places[0], expected.data);
    EXPECT_EQ(probe.sent()[0].type, static_cast<uint8_t>(Kind::place));
}

// The callback stands for the bytes queued on the connection and is asked before each chunk and
// before done. Calls 0 to 4 answer 600,000, which is too much; call 5 answers the threshold
// itself, which lets the chunk go; call 6 comes before done. The limit is thus exclusive: only
// more than the threshold makes the sender wait.
TEST(FileTransferSending, WaitsWhileTheConnectionHoldsTooMuch) {
    std::atomic<int> calls{0};
    std::atomic<bool> chunkWhileFull{false};
    Probe* self = nullptr;
    Probe probe({}, 1, [&] {
        int n = calls++;
        // Looks for a chunk already sent during the five full answers. `self` is null until the
        // probe is constructed, because the callback has to exist before the probe it looks into.
        if (n < 5 && self && !self->sent(Kind::chunk).empty()) chunkWhileFull = true;
        return n < 5 ? int64_t{600'000} : FileTransfer::backPressureThreshold;
    });
    self = &probe;
    TempFolder source;
    writeFile(source / "a", patternBytes(10));
    probe.channel->send(source / "a");
    EXPECT_EQ(calls.load(), 7);  // five waits, one pass at exactly the threshold, one before done
    EXPECT_FALSE(chunkWhileFull);
    EXPECT_EQ(probe.sent(Kind::chunk).size(), 1u);
}

// A receipt is the id and an ok byte. The first one settles the file, so the repeated receipt for
// a.txt adds no second delivery, and a receipt too short to hold the ok byte counts as a failed
// arrival rather than being ignored.
TEST(FileTransferSending, ReportsReceiptsOncePerFile) {
    Probe probe;
    TempFolder source;
    writeFile(source / "a.txt", {1});
    writeFile(source / "b.txt", {1});
    uint32_t a = probe.channel->send(source / "a.txt");
    uint32_t b = probe.channel->send(source / "b.txt");
    probe.feed(Kind::receipt, ByteWriter().u32(a).u8(1).data);
    probe.feed(Kind::receipt, ByteWriter().u32(a).u8(1).data);  // already answered
    probe.feed(Kind::receipt, ByteWriter().u32(b).data);        // no ok byte: not intact
    EXPECT_EQ(probe.events.delivered(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"b.txt arrived damaged: send it again"});
}

// The thrown error and the reported failure differ on purpose of use: send() throws the general
// "transfer cancelled" to its caller, while the peer's own words reach onFailed behind the file's
// name. The 32 MiB leave the send time to still be running when the refusal comes back.
TEST(FileTransferSending, StopsWhenThePeerRefusesAndReportsItsReason) {
    Link link({}, {});  // the viewer takes nothing unasked
    TempFolder source;
    writeFile(source / "big.bin", patternBytes(32 * 1024 * 1024));
    try {
        link.host->send(source / "big.bin");
        FAIL() << "the send should be cancelled";
    } catch (const DVError& error) {
        EXPECT_STREQ(error.what(), "rejected: transfer cancelled");
    }
    EXPECT_TRUE(link.hostEvents.waitFor([&] { return !link.hostEvents.failed().empty(); }));
    EXPECT_EQ(link.hostEvents.failed()[0], "big.bin: not requested");
    EXPECT_TRUE(fs::is_empty(link.viewerInbox.path()));
}

TEST(FileTransferSending, APeerCancelStopsOnlyASendOfThatIdThatIsRunningOrServed) {
    TempFolder root;
    writeFile(root / "a.txt", {1});
    // While held, the connection's queue reads as full, so a served file cannot be sent whole before the
    // cancel behind its request has been handed over, however soon its thread runs.
    std::atomic<bool> held = false;
    Probe probe(browsing(root.path()), 1, [&held] { return held ? int64_t{1} << 40 : int64_t{0}; });
    // A cancel of an id that nothing sends is not kept: a later send under that id goes through.
    probe.feed(Kind::cancel, ByteWriter().u32(1).bytes(bytesOf("not requested")).data);
    // The first send of a channel gets id 1, the very id cancelled above; this is what makes the
    // check meaningful.
    EXPECT_EQ(probe.channel->send(root / "a.txt"), 1u);
    EXPECT_EQ(probe.sent(Kind::done).size(), 1u);

    // A cancel right behind a download request stops the served file, whenever its thread starts.
    held = true;
    // Requested files have ids with the top bit set, apart from the ids that send() counts up from
    // 1. The request is answered on a thread of its own, so the cancel fed next may come before or
    // after that thread starts.
    probe.feed(Kind::get, ByteWriter().u32(0x8000'0001u).bytes(bytesOf("a.txt")).data);
    probe.feed(Kind::cancel, ByteWriter().u32(0x8000'0001u).bytes(bytesOf("not wanted")).data);
    held = false;
    // Gives up the probe's own hold on the channel and then waits for the end, so that the serving
    // thread can add no more frames while they are counted.
    probe.channel.reset();
    ASSERT_TRUE(probe.ended.wait());
    // The one done frame is that of the earlier send under id 1. The served file adds none, and
    // being cancelled by the peer is not answered with a cancel in return.
    EXPECT_EQ(probe.sent(Kind::done).size(), 1u);
    EXPECT_TRUE(probe.sent(Kind::cancel).empty());
}

TEST(FileTransferSending, APeerCancelIsReportedAfterTheLastProgressOfItsSend) {
    // The peer's cancel arrives while the send hands over a chunk, before that chunk's progress: the
    // reason still comes last, so no progress line shown after it can hide it.
    std::mutex mutex;
    std::vector<std::string> log;
    std::promise<void> inChunk;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::atomic<bool> held{false};
    TempFolder inbox, source;
    FileTransfer::Setup setup;
    setup.inbox = inbox.path();
    // Stops the sender inside the first chunk only: exchange returns false once, and later frames
    // pass straight through. The first byte of a frame is its kind.
    setup.send = [&](Bytes frame) {
        if (frame[0] != static_cast<uint8_t>(Kind::chunk) || held.exchange(true)) return;
        inChunk.set_value();
        resumed.wait();
    };
    setup.callbacks.onProgress = [&](const FileTransfer::Progress& p) {
        std::lock_guard guard(mutex);
        log.push_back("progress " + std::to_string(p.bytes));
    };
    setup.callbacks.onFailed = [&](const std::string& text) {
        std::lock_guard guard(mutex);
        log.push_back(text);
    };
    auto channel = std::make_shared<FileTransfer>(std::move(setup));
    writeFile(source / "big.bin", patternBytes(3 * FileTransfer::chunkSize));
    // The send needs a thread of its own, since it blocks inside the send callback until this
    // thread has delivered the cancel and set `resume`.
    auto sending = std::async(std::launch::async, [&] { return channel->send(source / "big.bin"); });
    // The outcome is kept and asserted only after `resume` is set. Asserting here would leave the
    // test with the sender still blocked, and the destructor of a future from std::async waits for
    // its thread, so a failure would hang.
    const bool reached = inChunk.get_future().wait_for(10s) == std::future_status::ready;
    channel->handle(static_cast<uint8_t>(Kind::cancel), ByteWriter().u32(1).bytes(bytesOf("no room")).data);
    resume.set_value();
    ASSERT_TRUE(reached);
    EXPECT_THROW(sending.get(), DVError);
    std::lock_guard guard(mutex);
    // Of three chunks only the first is reported: its 65,536 bytes were already being handed over
    // when the cancel came. The two others are not sent, and the reason follows as the last line.
    EXPECT_EQ(log, (std::vector<std::string>{"progress 65536", "big.bin: no room"}));
}

// One flipped bit in the digest is enough. The sender gets a receipt with ok byte 0, not a cancel,
// because the transfer did run to its end; the partial file is removed and nothing appears under
// the final name.
TEST(FileTransferReceiving, DiscardsAFileWhoseDigestDoesNotMatch) {
    Probe probe(acceptingUploads());
    Bytes data = patternBytes(100);
    probe.feed(Kind::offer, offerBody(9, 100, "x.bin"));
    probe.feed(Kind::chunk, chunkBody(9, 0, data));
    Bytes wrong = crypto::sha256(data);
    wrong[0] ^= 1;
    probe.feed(Kind::done, doneBody(9, wrong));
    EXPECT_EQ(probe.sent(Kind::receipt), (std::vector<Bytes>{ByteWriter().u32(9).u8(0).data}));
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"x.bin arrived damaged and was discarded"});
    EXPECT_TRUE(fs::is_empty(probe.inbox.path()));
}

// Six bytes come for an announced five. The size is checked as chunks arrive, not at done, so a
// sender cannot fill the disk beyond what it announced. The peer gets the bare reason, while the
// local report has "rejected: " before it.
TEST(FileTransferReceiving, CancelsAFileLargerThanAnnounced) {
    Probe probe(acceptingUploads());
    Bytes data = patternBytes(6);
    probe.feed(Kind::offer, offerBody(4, 5, "x.bin"));
    probe.feed(Kind::chunk, chunkBody(4, 0, data));
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"rejected: file larger than announced"});
    EXPECT_EQ(probe.sent(Kind::cancel), (std::vector<Bytes>{ByteWriter().u32(4).bytes(bytesOf("file larger than announced")).data}));
    EXPECT_TRUE(fs::is_empty(probe.inbox.path()));
    // Whatever follows for that id is ignored.
    probe.feed(Kind::chunk, chunkBody(4, 0, Bytes(5, 0)));
    probe.feed(Kind::done, doneBody(4, crypto::sha256(data)));
    EXPECT_TRUE(probe.sent(Kind::receipt).empty());
    EXPECT_TRUE(fs::is_empty(probe.inbox.path()));
}

// Ten bytes at offset 5 are out of order and would also pass the announced 10; the order is what
// gets reported. Unlike an oversized chunk this does not end the transfer: nothing was written,
// offset 0 is still expected, and the right chunk then completes the file.
TEST(FileTransferReceiving, RefusesAnOutOfOrderChunkAndKeepsTheTransfer) {
    Probe probe(acceptingUploads());
    Bytes data = patternBytes(10);
    probe.feed(Kind::offer, offerBody(4, 10, "x.bin"));
    probe.feed(Kind::chunk, chunkBody(4, 5, data));
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"rejected: out-of-order chunk"});
    probe.feed(Kind::chunk, chunkBody(4, 0, data));
    probe.feed(Kind::done, doneBody(4, crypto::sha256(data)));
    EXPECT_EQ(readFile(probe.inbox / "x.bin"), data);
}

TEST(FileTransferReceiving, AnOfferUnderAnIdInUseStartsTheFileAfresh) {
    Probe probe(acceptingUploads());
    const Bytes data = patternBytes(100);
    probe.feed(Kind::offer, offerBody(4, data.size(), "same.bin"));
    // Thirty bytes with another pattern, left from the first attempt. Were they kept, the chunk at
    // offset 0 would be out of order after the second offer.
    probe.feed(Kind::chunk, chunkBody(4, 0, patternBytes(30, 9)));
    probe.feed(Kind::offer, offerBody(4, data.size(), "same.bin"));
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{});
    // Exactly one partial file, under the plain name: the channel reuses its own file and does not
    // step aside to a "-2" copy, as it would for one held by another receiver.
    ASSERT_EQ(partialFiles(probe.inbox.path()), std::vector<fs::path>{probe.inbox / ".same.bin.4.kelpopart"});
    EXPECT_TRUE(fs::is_empty(probe.inbox / ".same.bin.4.kelpopart"));
    probe.feed(Kind::chunk, chunkBody(4, 0, data));
    probe.feed(Kind::done, doneBody(4, crypto::sha256(data)));
    EXPECT_TRUE(probe.events.failed().empty());
    EXPECT_TRUE(probe.sent(Kind::cancel).empty());
    EXPECT_EQ(probe.sent(Kind::receipt), (std::vector<Bytes>{ByteWriter().u32(4).u8(1).data}));
    EXPECT_EQ(probe.events.received(), std::vector<fs::path>{probe.inbox / "same.bin"});
    EXPECT_EQ(readFile(probe.inbox / "same.bin"), data);
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
}

TEST(FileTransferReceiving, TwoChannelsReceiveOneNameUnderOneIdIntoOneFolder) {
    // Two windows download report.pdf from two computers at once: each channel numbers its requests from
    // the same start, so both files arrive under one id, into one folder, under one name.
    TempFolder inbox;
    Options shared;
    shared.inbox = inbox.path();
    Probe first(shared), second(shared);
    const uint32_t id = 0x8000'0001u;
    const Bytes one = patternBytes(100, 1), two = patternBytes(150, 2);
    // These channels take no unasked uploads, so each must request its file first. The id used
    // below is the one a channel gives to its first request.
    first.channel->get("report.pdf");
    second.channel->get("Documents/report.pdf");
    first.feed(Kind::offer, offerBody(id, one.size(), "report.pdf"));
    second.feed(Kind::offer, offerBody(id, two.size(), "report.pdf"));
    // Two files, although name and id are equal: the second channel found the first one's partial
    // file held and took another name for its own.
    EXPECT_EQ(partialFiles(inbox.path()).size(), 2u);
    first.feed(Kind::chunk, chunkBody(id, 0, one));
    second.feed(Kind::chunk, chunkBody(id, 0, two));
    // The first to finish takes the name; the other one is placed beside it as for any existing file.
    second.feed(Kind::done, doneBody(id, crypto::sha256(two)));
    first.feed(Kind::done, doneBody(id, crypto::sha256(one)));
    for (const Probe* probe : {&first, &second}) {
        EXPECT_TRUE(probe->events.failed().empty());
        EXPECT_EQ(probe->sent(Kind::receipt), (std::vector<Bytes>{ByteWriter().u32(id).u8(1).data}));
    }
    EXPECT_EQ(second.events.received(), std::vector<fs::path>{inbox / "report.pdf"});
    EXPECT_EQ(first.events.received(), std::vector<fs::path>{inbox / "report 2.pdf"});
    EXPECT_EQ(readFile(inbox / "report.pdf"), two);
    EXPECT_EQ(readFile(inbox / "report 2.pdf"), one);
    EXPECT_TRUE(partialFiles(inbox.path()).empty());
}

// With default options a channel accepts only what it asked for. The refusal goes to the peer
// alone: no file is made and nothing is reported locally, so a peer cannot bother the user with
// offers.
TEST(FileTransferReceiving, ViewerRefusesUnaskedOffers) {
    Probe probe;
    probe.feed(Kind::offer, offerBody(3, 10, "push.exe"));
    EXPECT_EQ(probe.sent(Kind::cancel), (std::vector<Bytes>{ByteWriter().u32(3).bytes(bytesOf("not requested")).data}));
    EXPECT_TRUE(fs::is_empty(probe.inbox.path()));
    EXPECT_TRUE(probe.events.failed().empty());
}

TEST(FileTransferReceiving, KeepsAtMost16HandlesOpenAndResumesAtTheEnd) {
    Probe probe(acceptingUploads());
    const int files = 17;
    std::vector<Bytes> halves;
    for (int i = 0; i < files; ++i) {
        halves.push_back(patternBytes(1000, static_cast<uint8_t>(i)));
        // An offer creates the partial file but keeps no write handle open; handles are opened
        // when data comes, which is why the writer count below is still 0.
        probe.feed(Kind::offer, offerBody(100 + i, 2000, "f" + std::to_string(i)));
    }
    const fs::path inbox = probe.inbox.path();
    EXPECT_EQ(openPartialHandles(inbox).writers, 0);
    // Every partial file is marked held through one shared open of the folder, all along.
    EXPECT_EQ(openPartialHandles(inbox).folders, 1);
    for (int i = 0; i < files; ++i) probe.feed(Kind::chunk, chunkBody(100 + i, 0, halves[i]));
    EXPECT_EQ(openPartialHandles(inbox).writers, 16);
    // The first transfer's handle was closed for the seventeenth; its next chunk reopens and appends.
    for (int i = 0; i < files; ++i) probe.feed(Kind::chunk, chunkBody(100 + i, 1000, halves[i]));
    EXPECT_LE(openPartialHandles(inbox).writers, 16);
    EXPECT_EQ(openPartialHandles(inbox).folders, 1);
    // The digest over both halves proves that a reopened file is continued at its end. Opening it
    // anew from the start would lose the first 1,000 bytes of each transfer whose handle had been
    // closed.
    for (int i = 0; i < files; ++i) {
        Bytes whole = halves[i];
        whole.insert(whole.end(), halves[i].begin(), halves[i].end());
        probe.feed(Kind::done, doneBody(100 + i, crypto::sha256(whole)));
        EXPECT_EQ(readFile(probe.inbox / ("f" + std::to_string(i))), whole);
    }
    EXPECT_TRUE(probe.events.failed().empty());
    // With the last transfer gone the shared open of the folder is closed too, so an idle channel
    // holds no descriptors there.
    EXPECT_EQ(openPartialHandles(inbox).writers + openPartialHandles(inbox).folders, 0);
}

// All offers carry the same name, and the id in the partial file's name keeps them apart. The
// offer over the limit is cancelled at once, with the 1,024 running transfers left as they are.
TEST(FileTransferReceiving, RefusesThe1025thTransferAtOnce) {
    Probe probe(acceptingUploads());
    for (uint32_t id = 1; id <= 1025; ++id) probe.feed(Kind::offer, offerBody(id, 1, "f"));
    auto cancels = probe.sent(Kind::cancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0], ByteWriter().u32(1025).bytes(bytesOf("too many files at once")).data);
    EXPECT_EQ(partialFiles(probe.inbox.path()).size(), 1024u);
}

TEST(FileTransferReceiving, PlacesUnderAFreeNameAndNeverThroughALink) {
    Probe probe(acceptingUploads());
    TempFolder outside;
    writeFile(outside / "victim", {9});
    writeFile(probe.inbox / "report.pdf", {1});
    fs::create_symlink(outside / "victim", probe.inbox / "report 2.pdf");
    // A link planted where the partial file will be created.
    fs::create_symlink(outside / "victim", probe.inbox / ".report.pdf.5.kelpopart");

    Bytes data = patternBytes(50);
    // The offered path climbs out of the folder, and only its last part, report.pdf, is used. That
    // name is taken by a file and "report 2.pdf" by a link, which counts as taken whatever it
    // points to, so the two files become "report 3.pdf" and "report 4.pdf". Id 5 is the one whose
    // partial name was occupied by a link.
    for (uint32_t id : {5u, 6u}) {
        probe.feed(Kind::offer, offerBody(id, 50, "../../" + std::string("report.pdf")));
        probe.feed(Kind::chunk, chunkBody(id, 0, data));
        probe.feed(Kind::done, doneBody(id, crypto::sha256(data)));
    }
    EXPECT_TRUE(probe.events.failed().empty());
    EXPECT_EQ(probe.events.received(), (std::vector<fs::path>{probe.inbox / "report 3.pdf", probe.inbox / "report 4.pdf"}));
    EXPECT_EQ(readFile(probe.inbox / "report.pdf"), Bytes{1});
    EXPECT_EQ(readFile(outside / "victim"), Bytes{9});
    EXPECT_TRUE(fs::is_symlink(probe.inbox / "report 2.pdf"));
    EXPECT_EQ(readFile(probe.inbox / "report 3.pdf"), data);
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
}

// The edges belong to the square: (1, 0) is asked about, 1.5 is not. NaN is the subtle case, since
// each ordered comparison with it is false, and a check for "below 0 or above 1" would let it
// pass. A point that is not used does not fail the file, which goes to the inbox.
TEST(FileTransferReceiving, DropPointChoosesTheFolderOnlyWithinTheUnitSquare) {
    Probe probe(acceptingUploads());
    TempFolder dropped;
    std::vector<std::pair<double, double>> asked;
    probe.events.destination = [&](double x, double y) -> std::optional<fs::path> {
        asked.emplace_back(x, y);
        return dropped.path();
    };
    auto deliver = [&](uint32_t id, float x, float y) {
        probe.feed(Kind::place, ByteWriter().u32(id).f32(x).f32(y).data);
        probe.feed(Kind::offer, offerBody(id, 0, "d" + std::to_string(id)));
        probe.feed(Kind::done, doneBody(id, crypto::sha256({})));
    };
    deliver(1, 1.0f, 0.0f);
    deliver(2, 1.5f, 0.5f);
    deliver(3, std::numeric_limits<float>::quiet_NaN(), 0.5f);
    EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{1.0, 0.0}}));
    EXPECT_TRUE(fs::exists(dropped / "d1"));
    EXPECT_TRUE(fs::exists(probe.inbox / "d2"));
    EXPECT_TRUE(fs::exists(probe.inbox / "d3"));
}

// A drop point is stored by id and ids can be used again, so one that outlived its file would send
// a later, unrelated file to the wrong folder. The stored points are also bounded, because a peer
// can send place frames without ever offering a file.
TEST(FileTransferReceiving, ADropPointEndsWithItsFileAndOnlyTheNewestAreKept) {
    Probe probe(acceptingUploads());
    TempFolder dropped;
    probe.events.destination = [&](double, double) -> std::optional<fs::path> { return dropped.path(); };
    const Bytes data = patternBytes(10);
    auto place = [&](uint32_t id) { probe.feed(Kind::place, ByteWriter().u32(id).f32(0.5f).f32(0.5f).data); };
    auto deliver = [&](uint32_t id, const std::string& name) {
        probe.feed(Kind::offer, offerBody(id, data.size(), name));
        probe.feed(Kind::chunk, chunkBody(id, 0, data));
        probe.feed(Kind::done, doneBody(id, crypto::sha256(data)));
    };
    // However a file ends, its drop point goes with it: the same id sent again lands in the inbox.
    struct Case {
        std::string name;
        std::function<void(uint32_t)> end;
    } cases[] = {
        {"damaged", [&](uint32_t id) { probe.feed(Kind::done, doneBody(id, Bytes(32, 0))); }},
        {"cancelled", [&](uint32_t id) { probe.feed(Kind::cancel, ByteWriter().u32(id).bytes(bytesOf("stop")).data); }},
        {"too large", [&](uint32_t id) { probe.feed(Kind::chunk, chunkBody(id, 0, Bytes(11, 0))); }},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place(id);
        probe.feed(Kind::offer, offerBody(id, data.size(), "x"));
        c.end(id);
        // The same id once more, without a new place frame. If the old point had survived, the
        // file would be in `dropped` and the check for the inbox would fail.
        deliver(id, c.name);
        EXPECT_TRUE(fs::exists(probe.inbox / c.name));
        ++id;
    }
    // Drop points of files not yet offered are kept for the newest ids only.
    for (uint32_t n = 0; n <= FileTransfer::maxIncoming; ++n) place(100 + n);
    deliver(100, "oldest");
    deliver(100 + FileTransfer::maxIncoming, "newest");
    EXPECT_TRUE(fs::exists(probe.inbox / "oldest"));
    EXPECT_TRUE(fs::exists(dropped / "newest"));

    // A file already offered keeps its drop point however many follow, and one that arrives after
    // the offer still counts.
    for (const bool before : {true, false}) {
        const uint32_t file = before ? 3000 : 3001;
        const std::string name = before ? "placed-before" : "placed-after";
        if (before) place(file);
        probe.feed(Kind::offer, offerBody(file, data.size(), name));
        if (!before) place(file);
        probe.feed(Kind::chunk, chunkBody(file, 0, data));
        // As many further points as are kept at all, placed between the offer and done. They would
        // push this file's point out if it were still among those waiting for an offer.
        for (uint32_t n = 0; n < FileTransfer::maxIncoming; ++n) place(5000 + n);
        probe.feed(Kind::done, doneBody(file, crypto::sha256(data)));
        EXPECT_TRUE(fs::exists(dropped / name)) << name;
    }
}

TEST(FileTransferReceiving, UnusableDropFolderFallsBackToTheInboxAndAnUnusableInboxIsReported) {
    Probe probe(acceptingUploads());
    TempFolder elsewhere;
    // A link to itself cannot be resolved by anyone, so the folder is unusable even when the tests
    // run as root, where missing permissions would not stop a write.
    fs::create_symlink(elsewhere / "loop", elsewhere / "loop");
    probe.events.destination = [&](double, double) -> std::optional<fs::path> { return elsewhere / "loop"; };
    const Bytes data = patternBytes(10);
    probe.feed(Kind::place, ByteWriter().u32(1).f32(0.5f).f32(0.5f).data);
    probe.feed(Kind::offer, offerBody(1, data.size(), "a.txt"));
    probe.feed(Kind::chunk, chunkBody(1, 0, data));
    probe.feed(Kind::done, doneBody(1, crypto::sha256(data)));
    EXPECT_EQ(probe.events.received(), std::vector<fs::path>{probe.inbox / "a.txt"});
    EXPECT_TRUE(probe.events.failed().empty());

    // The inbox itself cannot take the file (every name is taken): reported, no receipt.
    writeFile(probe.inbox / "b", {});
    // Takes "b" and "b 2" up to the highest number that is tried, which leaves no free name for
    // the file.
    for (uint64_t n = 2; n <= maxNameNumber; ++n) writeFile(probe.inbox / ("b " + std::to_string(n)), {});
    probe.feed(Kind::offer, offerBody(2, data.size(), "b"));
    probe.feed(Kind::chunk, chunkBody(2, 0, data));
    probe.feed(Kind::done, doneBody(2, crypto::sha256(data)));
    ASSERT_EQ(probe.events.failed().size(), 1u);
    EXPECT_NE(probe.events.failed()[0].find("cannot place b"), std::string::npos) << probe.events.failed()[0];
    // The one receipt is that of a.txt. The second file had the right digest but could not be
    // placed, and a receipt would tell the sender that it had arrived.
    EXPECT_EQ(probe.sent(Kind::receipt).size(), 1u);
}

// A rename works only within one file system, so here the finished file has to be copied to its
// folder. The test needs two file systems with different device numbers and is skipped where the
// temporary folder and /dev/shm share one.
TEST(FileTransferReceiving, DropFolderOnAnotherFileSystemGetsTheFile) {
    struct stat tmp {}, shm {};
    if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system to drop onto";
    }
    std::string pattern = "/dev/shm/kelpo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dropped = pattern;
    Probe probe(acceptingUploads());
    probe.events.destination = [&](double, double) -> std::optional<fs::path> { return dropped; };
    const Bytes data = patternBytes(3 * 1024 * 1024 + 7);
    probe.feed(Kind::place, ByteWriter().u32(1).f32(0.5f).f32(0.5f).data);
    probe.feed(Kind::offer, offerBody(1, data.size(), "far.bin"));
    // Cuts the data as a sender would: 3 MiB + 7 bytes make 48 full chunks and a last one of 7
    // bytes, for which std::min shortens the range.
    for (size_t offset = 0; offset < data.size(); offset += FileTransfer::chunkSize) {
        const size_t size = std::min(FileTransfer::chunkSize, data.size() - offset);
        probe.feed(Kind::chunk, chunkBody(1, offset, Bytes(data.begin() + offset, data.begin() + offset + size)));
    }
    probe.feed(Kind::done, doneBody(1, crypto::sha256(data)));
    EXPECT_TRUE(probe.events.failed().empty());
    EXPECT_EQ(probe.events.received(), std::vector<fs::path>{dropped / "far.bin"});
    EXPECT_EQ(readFile(dropped / "far.bin"), data);
    // Nothing left behind: no partial file in the inbox, no temporary file beside the target.
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dropped), fs::directory_iterator()), 1);
    fs::remove_all(dropped);
}

TEST(FileTransferReceiving, WritesAFileToDiskBeforeConfirmingIt) {
    struct Sync {
        fs::path file;
        Bytes contents;
        size_t receiptsBefore;
    };
    std::vector<Sync> syncs;
    bool syncFails = false;
    Probe* self = nullptr;
    Options options = acceptingUploads();
    // Stands in for the sync and notes what was true at that moment: the path, the bytes already
    // in the file and the receipts sent so far. It reads the probe through `self`, which is set
    // before the first frame is fed.
    options.syncFile = [&](const fs::path& file) {
        syncs.push_back({file, readFile(file), self->sent(Kind::receipt).size()});
        if (syncFails) throw std::system_error(EIO, std::generic_category(), "cannot sync " + file.filename().string());
    };
    Probe probe(options);
    self = &probe;
    const Bytes data = patternBytes(100);
    auto deliver = [&](uint32_t id, const std::string& name) {
        probe.feed(Kind::offer, offerBody(id, data.size(), name));
        probe.feed(Kind::chunk, chunkBody(id, 0, data));
        probe.feed(Kind::done, doneBody(id, crypto::sha256(data)));
    };
    deliver(1, "a.bin");
    // Makes the file sent next as id 2 part of clipboard item 7, so it is collected in the
    // clipboard's folder "7" instead of the inbox. Both destinations are thereby held to the same
    // order of sync and receipt.
    probe.feed(Kind::clip, ByteWriter().u32(7).u8(0).u8(1).u32(2).data);
    deliver(2, "b.bin");
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[0].file, probe.inbox / ".a.bin.1.kelpopart");
    EXPECT_EQ(syncs[1].file, probe.clipboard / "7" / ".b.bin.2.kelpopart");
    for (size_t i = 0; i < syncs.size(); ++i) {
        EXPECT_EQ(syncs[i].contents, data);
        // No receipt before the first sync and one before the second. Both paths above are still
        // partial names, so the sync also comes before the file takes its final name.
        EXPECT_EQ(syncs[i].receiptsBefore, i) << "the receipt went out before the sync";
    }
    EXPECT_EQ(probe.sent(Kind::receipt).size(), 2u);

    // Data that cannot be written to disk is reported and never confirmed.
    syncFails = true;
    deliver(3, "c.bin");
    ASSERT_EQ(probe.events.failed().size(), 1u);
    // The reported text has the offered name c.bin, although the error thrown by the hook names
    // the partial file: the user is told of the file they know.
    EXPECT_NE(probe.events.failed()[0].find("cannot sync c.bin:"), std::string::npos) << probe.events.failed()[0];
    EXPECT_EQ(probe.sent(Kind::receipt).size(), 2u);
    EXPECT_FALSE(fs::exists(probe.inbox / "c.bin"));
}

TEST(FileTransferReceiving, RemovesOnlyStalePartialFilesNoReceiverHolds) {
    TempFolder inbox;
    Options shared = acceptingUploads();
    shared.inbox = inbox.path();
    // Another channel of this process is receiving into the same folder.
    Probe busy(shared);
    const Bytes data = patternBytes(10);
    busy.feed(Kind::offer, offerBody(5, data.size(), "live.bin"));
    busy.feed(Kind::chunk, chunkBody(5, 0, Bytes(data.begin(), data.begin() + 4)));
    // Another process is receiving too: it holds its partial files locked through their own descriptors.
    const OtherReceiver other(inbox / ".other.bin.5.kelpopart");
    const OtherReceiver otherCopy(inbox / ".other.bin.5-2.kelpopart");
    const OtherReceiver clash(inbox / ".clash.bin.2.kelpopart");

    // Left by a receiver that was killed, and items that only look alike.
    const std::vector<std::string> stale{".report.pdf.7.kelpopart", ".a.b.4294967295.kelpopart",
                                         ".report.pdf.7-2.kelpopart", ".report.pdf.0-1000.kelpopart"};
    // Together with the stale names these mark the limits of the pattern: a leading dot, a name,
    // an id up to 4294967295 and, if present, a copy number from 2 to 1000 without leading zeros.
    // Thus "7-2" and "0-1000" are removed, while "7-1", "7-02", "7-1001" and the id 4294967296 are
    // somebody's own files and stay.
    const std::vector<std::string> alike{"report.pdf", ".report.pdf.kelpopart", ".report.pdf.x7.kelpopart",
                                         "report.pdf.7.kelpopart", ".7.kelpopart", ".notes.7.kelpopart.bak",
                                         ".report.pdf.7-1.kelpopart", ".report.pdf.7-02.kelpopart",
                                         ".report.pdf.7-1001.kelpopart", ".report.pdf.-2.kelpopart",
                                         ".report.pdf.7-.kelpopart", ".a.b.4294967296.kelpopart"};
    for (const auto& name : stale) writeFile(inbox / name, {1});
    for (const auto& name : alike) writeFile(inbox / name, {1});
    // The name fits the pattern but belongs to a folder; only files are removed.
    fs::create_directory(inbox / ".folder.3.kelpopart");

    Probe receiving(shared);
    // The clean-up has happened by the time the first offer into the folder has been handled. The
    // file is empty and not yet done, so its own partial file must be there afterwards.
    receiving.feed(Kind::offer, offerBody(1, 0, "new.bin"));
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(inbox / name)) << name;
    for (const auto& name : alike) EXPECT_TRUE(fs::exists(inbox / name)) << name;
    EXPECT_TRUE(fs::exists(inbox / ".folder.3.kelpopart"));
    EXPECT_TRUE(fs::exists(inbox / ".new.bin.1.kelpopart"));
    EXPECT_TRUE(other.intact());
    EXPECT_TRUE(otherCopy.intact());

    // A partial name that another receiver holds, or that a folder takes, is neither replaced nor
    // removed: the file is written under the next free copy of the name.
    const Bytes one{7};
    // Id 2 meets `.clash.bin.2.kelpopart`, held by the other receiver, and id 3 meets the folder
    // `.folder.3.kelpopart`. They are written as `.clash.bin.2-2.kelpopart` and
    // `.folder.3-2.kelpopart`; the final names are free and do not show the copy number.
    for (auto [id, name] : {std::pair{2u, "clash.bin"}, std::pair{3u, "folder"}}) {
        receiving.feed(Kind::offer, offerBody(id, one.size(), name));
        EXPECT_TRUE(fs::exists(inbox / ("." + std::string(name) + "." + std::to_string(id) + "-2.kelpopart"))) << name;
        receiving.feed(Kind::chunk, chunkBody(id, 0, one));
        receiving.feed(Kind::done, doneBody(id, crypto::sha256(one)));
        EXPECT_EQ(readFile(inbox / name), one);
    }
    EXPECT_EQ(receiving.events.failed(), std::vector<std::string>{});
    EXPECT_TRUE(clash.intact());
    EXPECT_TRUE(fs::is_directory(inbox / ".folder.3.kelpopart"));

    // The other channel of this process goes on with bytes 4 to 9. Its file was held during the
    // clean-up, so the first four bytes are still there and the digest of all ten matches.
    busy.feed(Kind::chunk, chunkBody(5, 4, Bytes(data.begin() + 4, data.end())));
    busy.feed(Kind::done, doneBody(5, crypto::sha256(data)));
    EXPECT_EQ(busy.events.received(), std::vector<fs::path>{inbox / "live.bin"});
    EXPECT_EQ(readFile(inbox / "live.bin"), data);
}

TEST(FileTransferReceiving, CancelAllFromAnotherThreadDuringALargeReceive) {
    // The receive loop has taken a chunk's write handle when another thread ends the channel: the write
    // still goes to the descriptor it took, and only the cancel is reported.
    std::promise<void> paused, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::atomic<int> writes{0};
    Options options = acceptingUploads();
    // Pauses the first write only, at the point where the handle has been taken but nothing
    // written yet.
    options.beforeChunkWrite = [&](uint32_t) {
        if (writes++ > 0) return;
        paused.set_value();
        resumed.wait();
    };
    Probe probe(options);
    // Announces 1 TiB, so the single chunk cannot complete the file and the channel is ended in
    // mid-transfer.
    probe.feed(Kind::offer, offerBody(1, 1ull << 40, "big.bin"));
    std::jthread receiving([&] { probe.feed(Kind::chunk, chunkBody(1, 0, patternBytes(FileTransfer::chunkSize))); });
    // Not asserted until the receiving thread has been released and joined: leaving the test
    // earlier would let the jthread's destructor wait for a thread that nobody resumes.
    const bool reached = paused.get_future().wait_for(10s) == std::future_status::ready;
    probe.channel->cancelAll("disconnected");
    // A file opened now would take the number of a descriptor closed under the write.
    TempFolder other;
    // POSIX hands out the lowest free descriptor number. Had cancelAll closed the file under the
    // paused write, this file could get its number and receive the chunk; that it is empty at the
    // end shows that this did not happen.
    File bystander = File::createExclusive(other / "bystander");
    resume.set_value();
    receiving.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"big.bin: disconnected"});
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
    bystander.close();
    EXPECT_TRUE(readFile(other / "bystander").empty());
}

TEST(FileTransferReceiving, AFullDiskEndsTheTransferOnBothEndsWithItsReason) {
    // A receiver whose disk fills mid-file, or that cannot even make the partial file: a download into
    // the viewer, and an upload into the host.
    struct Case {
        const char* name;
        bool readOnly;
        std::string reason;
    };
    const Case cases[] = {
        {"full", false, "cannot write big.bin: No space left on device"},
        {"read-only", true, "cannot write big.bin: Read-only file system"},
    };
    for (const auto& [name, readOnly, reason] : cases)
    for (const bool download : {true, false}) {
        SCOPED_TRACE(std::string(name) + (download ? " download" : " upload"));
        // A disk of 1 MiB against a file of 256 MiB: the writable one fills up after a part of the
        // file, the read-only one fails before the partial file is made. Where such a disk cannot
        // be set up, the test is skipped.
        SmallFileSystem disk(1 << 20, std::nullopt, readOnly);
        if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
        TempFolder source;
        // Far more than the sender can send before the receiver's cancel reaches it.
        writeSparseFile(source / "big.bin", 256ull << 20);
        Options receiver = download ? Options{} : acceptingUploads();
        receiver.inbox = disk.path();
        Link link(download ? receiver : Options{}, download ? browsing(source.path()) : receiver);
        Recorder& receiving = download ? link.viewerEvents : link.hostEvents;
        Recorder& sending = download ? link.hostEvents : link.viewerEvents;
        // `forth` carries the file's frames and `back` the receiver's answers, whichever side
        // sends, so the checks below serve both directions.
        Pipe& forth = download ? link.toViewer : link.toHost;
        Pipe& back = download ? link.toHost : link.toViewer;

        // A download is served on the host's own thread, so its end has to be waited for through
        // the events. An upload runs on this thread, and send() itself ends by throwing.
        if (download) {
            link.viewer->get("big.bin");
            ASSERT_TRUE(sending.waitFor([&] { return !sending.failed().empty(); }));
            // The served send has ended: its thread no longer holds the channel.
            ASSERT_TRUE(sending.waitFor([&] { return link.host.use_count() == 1; }));
        } else {
            try {
                link.viewer->send(source / "big.bin");
                ADD_FAILURE() << "the send should stop";
            } catch (const DVError& error) {
                EXPECT_STREQ(error.what(), "rejected: transfer cancelled");
            }
        }
        // Both pipes are emptied before the frames are counted; a frame still under way would make
        // the checks for absent ones pass too early.
        ASSERT_TRUE(forth.drain());
        ASSERT_TRUE(back.drain());
        // The sender puts the file's name before the reason it was sent, so the name appears twice
        // there: "big.bin: cannot write big.bin: ...". The receiver reports the reason as it is.
        EXPECT_EQ(sending.failed(), std::vector<std::string>{"big.bin: " + reason});
        EXPECT_EQ(receiving.failed(), std::vector<std::string>{reason});
        auto sentOf = [](const Pipe& pipe, Kind kind) {
            std::vector<Bytes> found;
            for (const auto& frame : pipe.sent()) {
                if (frame.type == static_cast<uint8_t>(kind)) found.push_back(frame.payload);
            }
            return found;
        };
        const auto offers = sentOf(forth, Kind::offer);
        ASSERT_EQ(offers.size(), 1u);
        // Taken from the offer because the two directions number their files differently: a
        // requested file has the top bit set in its id, an upload does not.
        const uint32_t id = ByteReader(offers[0]).u32();
        // The receiver's one answer is its cancel; the sender stopped before its end and sent nothing back.
        EXPECT_EQ(sentOf(back, Kind::cancel), std::vector<Bytes>{ByteWriter().u32(id).bytes(bytesOf(reason)).data});
        EXPECT_TRUE(sentOf(back, Kind::receipt).empty());
        EXPECT_TRUE(sentOf(forth, Kind::done).empty());
        EXPECT_TRUE(sentOf(forth, Kind::cancel).empty());
        EXPECT_TRUE(fs::is_empty(disk.path()));
        EXPECT_TRUE(receiving.received().empty());
        EXPECT_TRUE(sending.delivered().empty());
    }
}

// Cuts the connection after at least three of 1,024 chunks, so both ends are in the middle of the
// file. Each end reports the loss by itself, since no cancel can reach the other, and the receiver
// removes its partial file instead of keeping it for a later attempt.
TEST(FileTransferLinkDrop, UploadCutMidwayFailsOnBothEnds) {
    Link link({}, acceptingUploads());
    TempFolder source;
    writeFile(source / "big.bin", patternBytes(64 * 1024 * 1024));
    // On another thread, because send() returns only when the file is through or has failed, and
    // this thread has to drop the link meanwhile.
    auto sending = std::async(std::launch::async, [&] { return link.viewer->send(source / "big.bin"); });
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.progress().size() >= 3; }));
    link.drop();
    try {
        sending.get();
        FAIL() << "the send should stop";
    } catch (const DVError& error) {
        EXPECT_STREQ(error.what(), "rejected: transfer cancelled");
    }
    EXPECT_EQ(link.viewerEvents.failed(), std::vector<std::string>{"big.bin: disconnected"});
    EXPECT_TRUE(link.viewerEvents.delivered().empty());
    EXPECT_LT(link.viewerEvents.progress().back().fraction(), 1.0);
    EXPECT_TRUE(partialFiles(link.hostInbox.path()).empty());
    EXPECT_TRUE(link.hostEvents.received().empty());
    EXPECT_EQ(link.hostEvents.failed(), std::vector<std::string>{"big.bin: disconnected"});
}
