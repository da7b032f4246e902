// Clipboard batches.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/FileTransferLink.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"

using namespace kelpo;
using namespace kelpo::testing;
using Kind = FileTransfer::Kind;

namespace {

// Builds the announcement that ties a file id to a place in a batch: 4 bytes of batch number, 1 of
// index, 1 of count and 4 of id. Index and count are cut to 8 bits; the largest value used here is
// 51.
Bytes clipBody(uint32_t batch, int index, int count, uint32_t id) {
    return ByteWriter().u32(batch).u8(static_cast<uint8_t>(index)).u8(static_cast<uint8_t>(count)).u32(id).data;
}

// Plays a peer sending one whole file: the offer, a single chunk at offset 0 unless the file is
// empty, then done with the SHA-256 digest. Whether the file joins a batch depends on a clip frame
// fed earlier for the same id.
void deliverFile(Probe& probe, uint32_t id, const std::string& name, const Bytes& data) {
    probe.feed(Kind::offer, offerBody(id, data.size(), name));
    if (!data.empty()) probe.feed(Kind::chunk, chunkBody(id, 0, data));
    probe.feed(Kind::done, doneBody(id, crypto::sha256(data)));
}

// Runs the action and returns the text of its DVError, or "no error". Other exceptions pass
// through and fail the test.
std::string rejection(const std::function<void()>& action) {
    try {
        action();
    } catch (const DVError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(FileTransferClipboard, BatchesTravelBothWays) {
    Link link({}, acceptingUploads());
    TempFolder source;
    writeFile(source / "a.txt", patternBytes(10, 1));
    writeFile(source / "b.txt", patternBytes(70'000, 2));
    fs::create_directory(source / "folder");
    writeFile(source / "c.txt", {});

    // Four items are selected, but the folder is left out, so the batch has three files and the
    // indexes close up over the gap.
    link.viewer->sendClipboardFiles({source / "a.txt", source / "folder", source / "b.txt", source / "c.txt"});
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.clipboardFiles().size() == 1; }));
    auto files = link.hostEvents.clipboardFiles()[0];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "a.txt");
    EXPECT_EQ(files[1].filename(), "b.txt");
    EXPECT_EQ(files[2].filename(), "c.txt");
    // The files sit one level down, in a folder for their batch inside the clipboard root.
    EXPECT_EQ(files[0].parent_path().parent_path(), link.hostClipboard.path());
    EXPECT_EQ(readFile(files[1]), patternBytes(70'000, 2));
    // One report for each file, with the batch's count of 3 and not the 4 items selected.
    EXPECT_EQ(link.hostEvents.clipboardProgress(), (std::vector<int64_t>{3, 3, 3}));
    // Batch files are not reported as ordinary uploads and do not pass through the inbox.
    EXPECT_TRUE(link.hostEvents.received().empty());
    EXPECT_TRUE(fs::is_empty(link.hostInbox.path()));

    // The other way: the viewer takes the host's batch though it takes no unasked uploads.
    link.host->sendClipboardFiles({source / "b.txt"});
    // clipboardFiles is filled once the whole batch is complete, so the file can be read right
    // after this wait.
    ASSERT_TRUE(link.viewerEvents.waitFor([&] { return link.viewerEvents.clipboardFiles().size() == 1; }));
    EXPECT_EQ(readFile(link.viewerEvents.clipboardFiles()[0].at(0)), patternBytes(70'000, 2));
    EXPECT_TRUE(partialFiles(link.viewerClipboard.path()).empty());
    // The second batch of the viewer cancels its first, delivered one, whose folder stays.
    auto first = files[0].parent_path();
    link.viewer->sendClipboardFiles({source / "c.txt"});
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.clipboardFiles().size() == 2; }));
    EXPECT_TRUE(fs::exists(first / "a.txt"));
}

TEST(FileTransferClipboard, SenderRefusesSelectionsOverTheLimits) {
    Probe probe;
    TempFolder source;
    std::vector<fs::path> many;
    // 51 empty files are one over the count limit while their total size is 0, so only the count
    // can be the reason.
    for (int i = 0; i < 51; ++i) {
        many.push_back(source / ("f" + std::to_string(i)));
        writeFile(many.back(), {});
    }
    const std::string tooMany = "rejected: Too many or too big to copy (max 50 files, 200 MB): drag them instead";
    EXPECT_EQ(rejection([&] { probe.channel->sendClipboardFiles(many); }), tooMany);

    // Fifty sparse files of exactly the limit together, then one byte more.
    many.resize(50);
    // resize_file extends the files without writing data, which keeps the test cheap.
    for (int i = 0; i < 50; ++i) fs::resize_file(many[i], FileTransfer::clipboardMaxBytes / 50);
    fs::resize_file(many[0], FileTransfer::clipboardMaxBytes / 50 + 1);
    EXPECT_EQ(rejection([&] { probe.channel->sendClipboardFiles(many); }), tooMany);
    fs::create_directory(source / "d1");
    fs::create_directory(source / "d2");
    // With nothing but folders no file remains to send, which has its own message; folders mixed
    // with files are just skipped, as in the first test.
    EXPECT_EQ(rejection([&] { probe.channel->sendClipboardFiles({source / "d1", source / "d2"}); }),
              "rejected: Folders can't be copied: drag them onto the remote screen instead");
    // The limits are checked before the first frame goes out, so a refused selection leaves no
    // trace at the peer.
    EXPECT_TRUE(probe.sent().empty());

    // Back to exactly the limit, which is allowed: both 50 files and the full size are inclusive
    // bounds.
    fs::resize_file(many[0], FileTransfer::clipboardMaxBytes / 50);
    probe.channel->sendClipboardFiles(many);
    EXPECT_EQ(probe.sent(Kind::clip).size(), 50u);
    EXPECT_EQ(probe.sent(Kind::done).size(), 50u);
}

TEST(FileTransferClipboard, DeliversABatchOnceInIndexOrder) {
    Probe probe;
    // Batch 7 announces ids 10, 11 and 12 at indexes 0, 1 and 2.
    for (int i = 0; i < 3; ++i) probe.feed(Kind::clip, clipBody(7, i, 3, 10 + i));
    deliverFile(probe, 10, "zero", {0});
    // Index 2 completes before index 1, so the order of arrival differs from the order of the
    // batch.
    deliverFile(probe, 12, "two", {2});
    EXPECT_TRUE(probe.events.clipboardFiles().empty());
    deliverFile(probe, 11, "one", {1});
    auto folder = probe.clipboard / "7";
    // A single delivery, sorted by index. The folder bears the batch number.
    EXPECT_EQ(probe.events.clipboardFiles(), (std::vector<std::vector<fs::path>>{{folder / "zero", folder / "one", folder / "two"}}));
    // Files are confirmed one by one, not once for the batch.
    EXPECT_EQ(probe.sent(Kind::receipt).size(), 3u);
    // A cancel of the delivered batch changes nothing.
    probe.feed(Kind::clipCancel, ByteWriter().u32(7).data);
    EXPECT_TRUE(fs::exists(folder / "one"));
}

TEST(FileTransferClipboard, ANewerBatchReplacesAnUnfinishedOne) {
    Probe probe;
    // Batch 1 has one finished file and, further down, one stopped after 4 of its 10 bytes, so its
    // replacement meets both states.
    probe.feed(Kind::clip, clipBody(1, 0, 2, 20));
    deliverFile(probe, 20, "old-a", {1});
    probe.feed(Kind::clip, clipBody(1, 1, 2, 21));
    const Bytes inFlight = patternBytes(10);
    probe.feed(Kind::offer, offerBody(21, inFlight.size(), "old-b"));
    probe.feed(Kind::chunk, chunkBody(21, 0, Bytes(inFlight.begin(), inFlight.begin() + 4)));
    // The announcement alone replaces batch 1; no offer of batch 2 is needed for the old folder to
    // go.
    probe.feed(Kind::clip, clipBody(2, 0, 1, 22));
    EXPECT_FALSE(fs::exists(probe.clipboard / "1"));
    // The file in flight runs to its end: its sender is confirmed as usual, this end keeps nothing.
    probe.feed(Kind::chunk, chunkBody(21, 4, Bytes(inFlight.begin() + 4, inFlight.end())));
    probe.feed(Kind::done, doneBody(21, crypto::sha256(inFlight)));
    EXPECT_TRUE(probe.sent(Kind::cancel).empty());
    // A receipt is the id followed by one byte, 1 for success. The sender sees a normal end
    // although the file was dropped.
    EXPECT_EQ(probe.sent(Kind::receipt).back(), ByteWriter().u32(21).u8(1).data);
    EXPECT_FALSE(fs::exists(probe.clipboard / "1"));
    // So does a file announced just before its batch was cancelled.
    probe.feed(Kind::clip, clipBody(3, 0, 1, 30));
    probe.feed(Kind::clipCancel, ByteWriter().u32(3).data);
    deliverFile(probe, 30, "late", {7});
    EXPECT_TRUE(probe.sent(Kind::cancel).empty());
    EXPECT_EQ(probe.sent(Kind::receipt).back(), ByteWriter().u32(30).u8(1).data);
    EXPECT_FALSE(fs::exists(probe.clipboard / "3"));
    // Being replaced or cancelled is an ordinary event for a batch, so the receiver reports
    // neither a failure nor a delivery.
    EXPECT_TRUE(probe.events.failed().empty());
    EXPECT_TRUE(probe.events.clipboardFiles().empty());
}

TEST(FileTransferClipboard, APeerCancelOfAReplacedBatchsFileIsReportedAndThrown) {
    // The older batch's file waits on a full queue while a newer batch takes over.
    std::atomic<bool> full{true};
    Probe probe({}, 1, [&] { return full ? int64_t{600'000} : int64_t{0}; });
    TempFolder source;
    writeFile(source / "old.txt", {1});
    writeFile(source / "new.txt", {2});
    // sendClipboardFiles blocks until its files are done, so each batch gets its own thread.
    auto older = std::async(std::launch::async, [&] { probe.channel->sendClipboardFiles({source / "old.txt"}); });
    // The first offer must be out before the newer batch starts, or index 0 below might belong to
    // new.txt.
    EXPECT_TRUE(probe.events.waitFor([&] { return probe.sent(Kind::offer).size() == 1; }));
    auto newer = std::async(std::launch::async, [&] { probe.channel->sendClipboardFiles({source / "new.txt"}); });
    // Declared after both futures, so it is destroyed before them. The futures' destructors wait
    // for their threads, which would hang if the queue were still full when the test left early.
    struct Release {
        std::function<void()> action;
        ~Release() { action(); }
    } release{[&] {
        full = false;
        probe.channel->cancelAll("end of test");
    }};
    EXPECT_TRUE(probe.events.waitFor([&] { return probe.sent(Kind::offer).size() == 2; }));

    // at(0) throws when the offer is missing, and the release above then still frees the threads.
    const uint32_t oldID = ByteReader(probe.sent(Kind::offer).at(0)).u32();
    probe.feed(Kind::cancel, ByteWriter().u32(oldID).bytes(bytesOf("disk full")).data);
    // The caller gets a general error, while the peer's own reason appears in the failure event.
    EXPECT_EQ(rejection([&] { older.get(); }), "rejected: transfer cancelled");
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"old.txt: disk full"});
    // With room in the queue the newer batch can finish, which shows that the cancel touched just
    // the older one.
    full = false;
    EXPECT_EQ(rejection([&] { newer.get(); }), "no error");
}

TEST(FileTransferClipboard, AnAnnouncementEndsWithItsFileAndOnlyTheNewestAreKept) {
    Probe probe;  // a viewer: a file that was not announced is refused
    // The cancel expected for an offer that belongs to no announcement.
    auto refusal = [](uint32_t id) { return ByteWriter().u32(id).bytes(bytesOf("not requested")).data; };
    // A damaged file, and a file of a cancelled batch (taken and dropped), end their announcements:
    // an offer under the same id is then unasked.
    probe.feed(Kind::clip, clipBody(1, 0, 2, 10));
    probe.feed(Kind::offer, offerBody(10, 1, "a"));
    // One byte was offered and no chunk was fed, so this done cannot match and the file counts as
    // damaged.
    probe.feed(Kind::done, doneBody(10, Bytes(32, 0)));
    probe.feed(Kind::clip, clipBody(2, 0, 1, 20));
    probe.feed(Kind::clipCancel, ByteWriter().u32(2).data);
    deliverFile(probe, 20, "late", {7});
    probe.feed(Kind::offer, offerBody(10, 1, "a"));
    probe.feed(Kind::offer, offerBody(20, 1, "late"));
    // Exactly two cancels, from the repeated offers: the late file of the cancelled batch was
    // accepted without one.
    EXPECT_EQ(probe.sent(Kind::cancel), (std::vector<Bytes>{refusal(10), refusal(20)}));

    // Announcements of files not yet offered are kept for the newest ids only.
    const uint32_t first = 1000, last = first + FileTransfer::maxIncoming;
    for (uint32_t id = first; id <= last; ++id) probe.feed(Kind::clip, clipBody(3, 0, 50, id));
    probe.feed(Kind::offer, offerBody(first, 1, "oldest"));
    probe.feed(Kind::offer, offerBody(last, 1, "newest"));
    EXPECT_EQ(probe.sent(Kind::cancel).back(), refusal(first));
    // The newest announcement still holds, so its offer opened a partial file in the batch's
    // folder.
    EXPECT_EQ(partialFiles(probe.clipboard / "3").size(), 1u);

    // A file already offered stays in its batch however many announcements follow it: it never
    // reaches the viewer's inbox as an unasked upload.
    const Bytes data = patternBytes(10);
    probe.feed(Kind::clip, clipBody(7, 0, 2, 1));
    probe.feed(Kind::offer, offerBody(1, data.size(), "member"));
    probe.feed(Kind::chunk, chunkBody(1, 0, data));
    // These announcements would push out id 1 if an offered file still counted among those
    // waiting.
    for (uint32_t id = 5000; id < 5000 + FileTransfer::maxIncoming; ++id) probe.feed(Kind::clip, clipBody(7, 1, 2, id));
    probe.feed(Kind::done, doneBody(1, crypto::sha256(data)));
    EXPECT_TRUE(probe.events.received().empty());
    EXPECT_FALSE(fs::exists(probe.inbox / "member"));
    // The batch is incomplete, as index 1 has not arrived, so the file stays in its folder without
    // being delivered.
    EXPECT_EQ(readFile(probe.clipboard / "7" / "member"), data);
    EXPECT_EQ(probe.sent(Kind::receipt).back(), ByteWriter().u32(1).u8(1).data);
}

TEST(FileTransferClipboard, IgnoresClipsOutsideTheLimitsOrWithoutAFolder) {
    Probe probe;
    // The three clips break one bound each: a count of 0, a count above 50, and an index of 3
    // where a count of 3 allows 0 to 2.
    probe.feed(Kind::clip, clipBody(1, 0, 0, 5));
    probe.feed(Kind::clip, clipBody(1, 0, 51, 5));
    probe.feed(Kind::clip, clipBody(1, 3, 3, 5));
    EXPECT_TRUE(probe.events.clipboardProgress().empty());
    // Had one of the clips been kept, this offer under its id would have been accepted.
    probe.feed(Kind::offer, offerBody(5, 1, "x"));
    EXPECT_EQ(probe.sent(Kind::cancel).size(), 1u);  // an unasked offer

    Options noClipboard;
    // Without a clipboard folder even a valid clip is ignored, so the file it announces counts as
    // unasked.
    noClipboard.clipboard = false;
    Probe without(noClipboard);
    without.feed(Kind::clip, clipBody(1, 0, 1, 5));
    without.feed(Kind::offer, offerBody(5, 1, "x"));
    EXPECT_TRUE(without.events.clipboardProgress().empty());
    EXPECT_EQ(without.sent(Kind::cancel), (std::vector<Bytes>{ByteWriter().u32(5).bytes(bytesOf("not requested")).data}));
}

TEST(FileTransferClipboard, ReceiverEnforcesTheBatchLimits) {
    Probe probe;
    probe.feed(Kind::clip, clipBody(3, 0, 2, 30));
    // One file may use up the whole size limit; the single byte of the next offer then goes over
    // it.
    probe.feed(Kind::offer, offerBody(30, FileTransfer::clipboardMaxBytes, "a"));
    probe.feed(Kind::clip, clipBody(3, 1, 2, 31));
    probe.feed(Kind::offer, offerBody(31, 1, "b"));
    // The offer that breaks the limit is refused first, then the file already accepted is
    // cancelled too, since the batch can no longer be completed.
    EXPECT_EQ(probe.sent(Kind::cancel),
              (std::vector<Bytes>{ByteWriter().u32(31).bytes(bytesOf("clipboard batch too large")).data,
                                  ByteWriter().u32(30).bytes(bytesOf("clipboard batch too large")).data}));
    EXPECT_FALSE(fs::exists(probe.clipboard / "3"));

    // More offers than the announced count.
    probe.feed(Kind::clip, clipBody(4, 0, 1, 40));
    // A second id claims the same index in a batch of one, so the number of offers, not the index,
    // has to catch it.
    probe.feed(Kind::clip, clipBody(4, 0, 1, 41));
    probe.feed(Kind::offer, offerBody(40, 1, "a"));
    probe.feed(Kind::offer, offerBody(41, 1, "b"));
    auto cancels = probe.sent(Kind::cancel);
    // The first two cancels come from the oversized batch above.
    ASSERT_EQ(cancels.size(), 4u);
    EXPECT_EQ(ByteReader(cancels[2]).u32(), 41u);  // refused; the batch can no longer complete
    EXPECT_EQ(ByteReader(cancels[3]).u32(), 40u);
    EXPECT_FALSE(fs::exists(probe.clipboard / "4"));
}

TEST(FileTransferClipboard, CleaningDeletesOnlyFoldersOlderThanADay) {
    TempFolder root;
    fs::create_directory(root / "old");
    fs::create_directory(root / "recent");
    writeFile(root / ".hidden-old", {});
    auto now = fs::file_time_type::clock::now();
    // 25 hours and 1 hour lie on either side of the one-day limit, well away from it.
    fs::last_write_time(root / "old", now - std::chrono::hours(25));
    fs::last_write_time(root / ".hidden-old", now - std::chrono::hours(25));
    fs::last_write_time(root / "recent", now - std::chrono::hours(1));
    FileTransfer::cleanClipboardRoot(root.path());
    EXPECT_FALSE(fs::exists(root / "old"));
    // A plain file goes as well, and so does a hidden name; age is what decides.
    EXPECT_FALSE(fs::exists(root / ".hidden-old"));
    EXPECT_TRUE(fs::exists(root / "recent"));
    // A missing root is not an error, so cleaning can run before a clipboard folder exists.
    EXPECT_NO_THROW(FileTransfer::cleanClipboardRoot(root / "missing"));
}

TEST(FileTransferLinkDrop, ClipboardBatchCutMidway) {
    Link link({}, acceptingUploads());
    TempFolder source;
    writeFile(source / "big.bin", patternBytes(64 * 1024 * 1024));
    writeFile(source / "small.bin", {1});
    // The send blocks until the batch ends, so it needs its own thread for the link to be dropped
    // meanwhile.
    auto sending = std::async(std::launch::async, [&] { link.viewer->sendClipboardFiles({source / "big.bin", source / "small.bin"}); });
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.progress().size() >= 3; }));
    link.drop();
    // get rethrows the sender's error, which also shows that the blocked call returned after the
    // drop.
    EXPECT_THROW(sending.get(), DVError);
    EXPECT_TRUE(partialFiles(link.hostClipboard.path()).empty());
    // An unfinished batch is not handed over in part.
    EXPECT_TRUE(link.hostEvents.clipboardFiles().empty());
    // The receiver stays silent about the lost batch. The sender reports the file it was sending,
    // and small.bin, whose turn had not come, is not mentioned.
    EXPECT_TRUE(link.hostEvents.failed().empty());
    EXPECT_EQ(link.viewerEvents.failed(), std::vector<std::string>{"big.bin: disconnected"});
}
