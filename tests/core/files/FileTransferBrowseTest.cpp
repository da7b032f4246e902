// Browsing a folder and downloading from it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <unistd.h>

#include "support/FileTransferLink.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/ThreadReaper.hpp"

using namespace kelpo;
using namespace kelpo::testing;
using Kind = FileTransfer::Kind;
using Entry = FileTransfer::Entry;

namespace {

/// A browse root with files, folders, hidden items and links inside and outside it.
struct BrowseTree {
    // Two separate folders, so that a link from one to the other really leaves the browse root.
    TempFolder root, outside;
    BrowseTree() {
        // b.txt is created before a.txt, so a listing in creation order would not pass for a
        // sorted one. The lengths 5 and 3 come back as the listed sizes.
        writeFile(root / "b.txt", patternBytes(5));
        writeFile(root / "a.txt", patternBytes(3));
        writeFile(root / ".hidden", {1});
        fs::create_directory(root / "A");
        fs::create_directory(root / "Zeta");
        fs::create_directory(root / ".config");
        fs::create_directories(root / "Documents" / "Reports");
        writeFile(root / "Documents" / "plan.txt", patternBytes(40, 7));
        writeFile(outside / "secret.txt", patternBytes(8, 9));
        fs::create_symlink(outside.path(), root / "out-dir");
        fs::create_symlink(outside / "secret.txt", root / "out-file");
        fs::create_symlink(root / "Documents", root / "docs");
    }
};

// Returns the error text of a listing so that several paths can be compared in one line. "no
// failure" stands for success; exceptions other than DVError pass through.
std::string failureOf(FileTransfer& channel, const std::string& path) {
    try {
        channel.list(path);
    } catch (const DVError& error) {
        return error.what();
    }
    return "no failure";
}

}  // namespace

TEST(FileTransferBrowsing, ListsFoldersFirstThenFilesWithoutHiddenItems) {
    BrowseTree tree;
    Link link({}, browsing(tree.root.path()));
    auto entries = link.viewer->list("");
    // Links are listed among the files with size 0, even docs and out-dir, which point at folders.
    // The listing therefore reveals neither the kind nor the size of a link's target.
    std::vector<Entry> expected{{"A", true, 0},        {"Documents", true, 0}, {"Zeta", true, 0},
                                {"a.txt", false, 3},   {"b.txt", false, 5},    {"docs", false, 0},
                                {"out-dir", false, 0}, {"out-file", false, 0}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(link.viewer->list("./"), expected);
    EXPECT_EQ(link.viewer->list("Documents"), (std::vector<Entry>{{"Reports", true, 0}, {"plan.txt", false, 40}}));
}

TEST(FileTransferBrowsing, ConfinesRequestsToTheRootAfterResolvingLinks) {
    BrowseTree tree;
    Link link({}, browsing(tree.root.path()));
    // The paths climb out directly, climb out after entering a real folder, leave through a link,
    // or do not exist. All get the same answer, so the peer cannot tell an outside folder from a
    // missing one.
    for (std::string path : {"..", "../other", "out-dir", "/etc", "Documents/../../", "missing"}) {
        EXPECT_EQ(failureOf(*link.viewer, path), "rejected: cannot read that folder") << path;
    }
    // A link to another place inside the root is followed.
    EXPECT_EQ(link.viewer->list("docs").size(), 2u);
    // A leading slash means the browse root, not the file system's root. That is why "/etc" above
    // is looked for inside the tree and not found.
    EXPECT_EQ(link.host->resolve("/Documents"), tree.root.path() / "Documents");
    EXPECT_FALSE(link.host->resolve("out-file"));
    EXPECT_FALSE(link.viewer->resolve(""));  // no browse root
}

TEST(FileTransferBrowsing, KeepsTheFirst5000ItemsSorted) {
    TempFolder root;
    // 6000 files are 1000 more than a listing may hold.
    for (int i = 0; i < 6000; ++i) writeFile(root / ("f" + std::to_string(i)), {});
    Link link({}, browsing(root.path()));
    auto entries = link.viewer->list("");
    ASSERT_EQ(entries.size(), 5000u);
    // Names compare as strings, so "f10" comes before "f2".
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const Entry& a, const Entry& b) { return a.name < b.name; }));
}

TEST(FileTransferBrowsing, ReadsListingAnswersOfEveryForm) {
    // Each document is a raw answer from the host. An error object supplies its own text, while an
    // object without one, broken JSON or a negative size all lead to the general message; one bad
    // entry rejects the whole listing.
    struct Case {
        std::string document;
        std::string failure;  // empty: success
    } cases[] = {
        {R"([{"name":"x","dir":false,"size":18446744073709551615}])", ""},
        {R"({"error":"busy"})", "rejected: busy"},
        {R"({})", "rejected: cannot read that folder"},
        {"not json", "rejected: cannot read that folder"},
        {R"([{"name":"x","dir":false,"size":-1}])", "rejected: cannot read that folder"},
    };
    for (const auto& c : cases) {
        // A new probe for each case, so that index 0 below is this case's request.
        Probe probe;
        // list blocks until its answer arrives, so it runs on another thread while the test plays
        // the host.
        auto listing = std::async(std::launch::async, [&] { return probe.channel->list("x"); });
        ASSERT_TRUE(probe.events.waitFor([&] { return probe.sent(Kind::list).size() == 1; }));
        // The request begins with its id, and the answer must repeat it to reach the waiting call.
        // The id can be read only once the request has been sent, hence the wait above.
        uint32_t id = ByteReader(probe.sent(Kind::list)[0]).u32();
        probe.feed(Kind::listing, ByteWriter().u32(id).bytes(bytesOf(c.document)).data);
        if (c.failure.empty()) {
            auto entries = listing.get();
            ASSERT_EQ(entries.size(), 1u);
            // The document holds 2^64 - 1, which is clamped to 2^63 - 1, the largest signed 64-bit
            // value.
            EXPECT_EQ(entries[0].size, uint64_t{9'223'372'036'854'775'807});
        } else {
            try {
                listing.get();
                ADD_FAILURE() << c.document;
            } catch (const DVError& error) {
                EXPECT_EQ(error.what(), c.failure) << c.document;
            }
        }
    }
}

TEST(FileTransferBrowsing, ViewerAnswersBrowseRequestsWithRefusals) {
    // This channel has no browse root, so it must turn down both requests.
    Probe probe;
    probe.feed(Kind::list, ByteWriter().u32(5).data);
    probe.feed(Kind::get, ByteWriter().u32(0x8000'0006u).bytes(bytesOf("x")).data);
    // A refused list is answered by a listing with an error under the same id, a refused get by a
    // cancel. Either way the requester gets a reply and is not left waiting.
    EXPECT_EQ(probe.sent(Kind::listing), (std::vector<Bytes>{ByteWriter().u32(5).bytes(bytesOf(R"({"error":"cannot read that folder"})")).data}));
    EXPECT_EQ(probe.sent(Kind::cancel), (std::vector<Bytes>{ByteWriter().u32(0x8000'0006u).bytes(bytesOf("not a readable file")).data}));
}

TEST(FileTransferDownloads, SavesTheFileUnderTheRequestedName) {
    BrowseTree tree;
    Link link({}, browsing(tree.root.path()));
    link.viewer->get("Documents/plan.txt");
    ASSERT_TRUE(link.viewerEvents.waitFor([&] { return link.viewerEvents.received().size() == 1; }));
    EXPECT_EQ(link.viewerEvents.received()[0], link.viewerInbox / "plan.txt");
    EXPECT_EQ(readFile(link.viewerInbox / "plan.txt"), patternBytes(40, 7));
    // The host counts the file as delivered after the viewer has confirmed it, so this wait covers
    // the receipt too.
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return link.hostEvents.delivered().size() == 1; }));
    // The queue must be drained before its frames are counted, or the receipt might still be
    // missing.
    ASSERT_TRUE(link.toHost.drain());
    auto gets = link.toHost.sent();
    ASSERT_EQ(gets.size(), 2u);  // the get and the receipt
    ByteReader reader(gets[0].payload);
    // Download ids lie in the upper half of the 32-bit range. The path follows the id directly,
    // without a length, and takes up the rest of the payload.
    EXPECT_GE(reader.u32(), 0x8000'0000u);
    EXPECT_EQ(stringOf(reader.rest()), "Documents/plan.txt");
    if (setUserAttribute(link.viewerInbox.path(), "kelpo.probe", "1")) {
        EXPECT_TRUE(userAttribute(link.viewerInbox / "plan.txt", quarantineAttribute));
    }
}

TEST(FileTransferDownloads, AServedDownloadThatEndsItsChannelIsStillJoined) {
    // The served download's thread holds the last reference, so the channel ends on that thread. The
    // end of its `send` closure, the channel's last step, is held open here until the test has looked.
    struct Gate {
        // released lets the download's send go on, closing tells the test that the channel is
        // being destroyed, and mayClose lets that destruction finish. The mutex guards all three.
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false, closing = false, mayClose = false;
    };
    auto gate = std::make_shared<Gate>();
    // Its destructor marks the end of the channel. Copying is forbidden because a second object
    // would signal a second end; the closure shares one instance through a shared_ptr, so the
    // destructor runs once, when the last copy of the closure goes.
    struct HeldClose {
        explicit HeldClose(std::shared_ptr<Gate> held) : gate(std::move(held)) {}
        HeldClose(const HeldClose&) = delete;
        HeldClose& operator=(const HeldClose&) = delete;
        std::shared_ptr<Gate> gate;
        ~HeldClose() {
            std::unique_lock lock(gate->mutex);
            gate->closing = true;
            gate->changed.notify_all();
            // Holds the destroying thread here, so the test can look while that thread is still
            // running.
            gate->changed.wait(lock, [&] { return gate->mayClose; });
        }
    };
    BrowseTree tree;
    FileTransfer::Setup setup;
    setup.inbox = tree.outside.path();
    setup.browseRoot = tree.root.path();
    // The first send waits for released, which keeps the download's thread busy until the test has
    // given up its own reference.
    setup.send = [held = std::make_shared<HeldClose>(gate)](Bytes) {
        std::unique_lock lock(held->gate->mutex);
        held->gate->changed.wait(lock, [&] { return held->gate->released; });
    };
    auto channel = std::make_shared<FileTransfer>(std::move(setup));
    // Starts the served download on its own thread; the reset that follows leaves that thread as
    // the channel's last owner.
    channel->handle(static_cast<uint8_t>(Kind::get), ByteWriter().u32(0x8000'0001u).bytes(bytesOf("a.txt")).data);
    channel.reset();
    // The flag is set under the mutex, so a waiter cannot check it, miss the notification and then
    // sleep on.
    auto open = [&](bool Gate::*flag) {
        std::lock_guard lock(gate->mutex);
        (*gate).*flag = true;
        gate->changed.notify_all();
    };
    // The order matters: releasing the send before the reset above could let the thread finish
    // first, and the channel would then end on the test's thread.
    open(&Gate::released);
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->closing; }));
    }
    // The thread is still running, and the program's wait for its owned threads must count it.
    EXPECT_FALSE(ThreadReaper::waitForAll(0s));
    open(&Gate::mayClose);
    // Once the destructor may return, the thread ends and the same wait must succeed.
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
}

TEST(FileTransferDownloads, RequestedNameWinsOverTheOfferedOne) {
    Probe probe;
    probe.channel->get("Documents/plan.txt");
    uint32_t id = ByteReader(probe.sent(Kind::get)[0]).u32();
    // The offer uses the requested id but another name. Its size is 0, so no chunk is needed
    // before done.
    probe.feed(Kind::offer, offerBody(id, 0, "other.txt"));
    probe.feed(Kind::done, doneBody(id, crypto::sha256({})));
    // The name is the last component of the path that was asked for, so the host cannot choose
    // where a download lands.
    EXPECT_EQ(probe.events.received(), std::vector<fs::path>{probe.inbox / "plan.txt"});
}

TEST(FileTransferDownloads, RefusedOrUnreadableDownloadsAreReportedAndForgotten) {
    BrowseTree tree;
    writeFile(tree.root / "locked.txt", {1});
    fs::permissions(tree.root / "locked.txt", fs::perms::none);
    // Root can read the file whatever its permissions, so the locked case is left out then.
    bool canReadLocked = ::access((tree.root / "locked.txt").c_str(), R_OK) == 0;  // true for root
    Link link({}, browsing(tree.root.path()));
    // A link out of the root, a folder and a missing name share one message, which does not tell
    // the viewer which it was.
    link.viewer->get("out-file");
    link.viewer->get("Documents");
    link.viewer->get("missing.txt");
    std::vector<std::string> expected{"out-file: not a readable file", "Documents: not a readable file",
                                      "missing.txt: not a readable file"};
    if (!canReadLocked) {
        link.viewer->get("locked.txt");
        expected.push_back("locked.txt: could not be read");
    }
    ASSERT_TRUE(link.viewerEvents.waitFor([&] { return link.viewerEvents.failed().size() == expected.size(); }));
    auto failed = link.viewerEvents.failed();
    // The order in which failures arrive is not part of the contract, so both lists are sorted
    // before comparing.
    std::sort(failed.begin(), failed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failed, expected);
    // The requests are gone: an offer under one of those ids is now unasked and refused.
    auto gets = link.toHost.sent();
    uint32_t id = ByteReader(gets[0].payload).u32();
    link.toViewer.push(frameMessage(static_cast<uint8_t>(Kind::offer), offerBody(id, 0, "late.txt")));
    // Drained in this order: the viewer must first handle the offer before its reply can be on the
    // way to the host.
    ASSERT_TRUE(link.toViewer.drain());
    ASSERT_TRUE(link.toHost.drain());
    EXPECT_FALSE(fs::exists(link.viewerInbox / "late.txt"));
    // An empty inbox also rules out a partial file left by one of the failed downloads.
    EXPECT_TRUE(fs::is_empty(link.viewerInbox.path()));
}

TEST(FileTransferLinkDrop, DownloadAndListingCutMidway) {
    TempFolder root;
    // 64 MiB, so that plenty is left to transfer when the link is dropped after a few progress
    // reports.
    writeFile(root / "big.bin", patternBytes(64 * 1024 * 1024));
    Link link({}, browsing(root.path()));
    link.viewer->get("big.bin");
    ASSERT_TRUE(link.viewerEvents.waitFor([&] { return link.viewerEvents.progress().size() >= 3; }));
    link.drop();
    // A listing on a dropped link must throw at once and not wait for an answer that cannot come.
    EXPECT_THROW(link.viewer->list(""), DVError);
    EXPECT_TRUE(partialFiles(link.viewerInbox.path()).empty());
    EXPECT_TRUE(link.viewerEvents.received().empty());
    EXPECT_EQ(link.viewerEvents.failed(), std::vector<std::string>{"big.bin: disconnected"});
    // Unlike list, get does not throw after the drop: it reports the failure as an event before it
    // returns, so back() can be read without waiting.
    link.viewer->get("later.txt");
    EXPECT_EQ(link.viewerEvents.failed().back(), "later.txt: disconnected");
    // The host is waited for, because its side of the transfer may notice the drop later than the
    // viewer's.
    ASSERT_TRUE(link.hostEvents.waitFor([&] { return !link.hostEvents.failed().empty(); }));
    EXPECT_EQ(link.hostEvents.failed(), std::vector<std::string>{"big.bin: disconnected"});
}
