// The channel object itself: dispatch, ids, progress and cancelAll.
#include <gtest/gtest.h>

#include <future>

#include "support/FileTransferLink.hpp"
#include "core/connection/Errors.hpp"

using namespace kelpo;
using namespace kelpo::testing;
using Kind = FileTransfer::Kind;

// The return value tells the caller who owns a type: false means the channel left the message
// alone, so nothing is sent and no failure is reported. 41 and 53 sit just outside the accepted
// types, while 52 still maps to a kind.
TEST(FileTransfer, LeavesTypesOutsideItsRangeToTheCaller) {
    Probe probe;
    for (uint8_t type : {0, 41, 53, 255}) EXPECT_FALSE(probe.channel->handle(type, Bytes(20, 0))) << int(type);
    EXPECT_TRUE(probe.sent().empty());
    EXPECT_TRUE(probe.events.failed().empty());
    EXPECT_FALSE(FileTransfer::kind(41));
    EXPECT_EQ(FileTransfer::kind(52), Kind::clipCancel);
}

TEST(FileTransfer, ReportsShortPayloadsAsTruncatedAndChangesNothing) {
    Probe probe(acceptingUploads());
    struct Case {
        Kind kind;
        size_t size;
    } cases[] = {{Kind::offer, 3}, {Kind::offer, 11}, {Kind::chunk, 11}, {Kind::place, 11}, {Kind::clip, 9},
                 {Kind::cancel, 3}, {Kind::get, 0}, {Kind::clipCancel, 2}};
    for (const auto& c : cases) {
        // A payload that is too short still returns true, because the type belongs to the channel;
        // the error travels through the failure event instead.
        EXPECT_TRUE(probe.channel->handle(static_cast<uint8_t>(c.kind), Bytes(c.size, 0)));
    }
    // Parentheses select the count-and-value constructor, so this expects one "truncated" for each
    // case.
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>(std::size(cases), "truncated"));
    EXPECT_TRUE(probe.sent().empty());
    EXPECT_TRUE(fs::is_empty(probe.inbox.path()));
}

TEST(FileTransfer, IdsWrapAndDownloadsSetBit31) {
    // The counter starts at its last value so the second request has to wrap. The first id already
    // has bit 31 set; the next counts to 0 and becomes 0x80000000 once the download bit is added.
    Probe probe({}, 0xFFFF'FFFFu);
    probe.channel->get("a");
    probe.channel->get("b");
    auto gets = probe.sent(Kind::get);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(ByteReader(gets[0]).u32(), 0xFFFF'FFFFu);
    EXPECT_EQ(ByteReader(gets[1]).u32(), 0x8000'0000u);

    // Uploads take the counter as it is, so the same wrap gives plain 0 here.
    Probe wrap({}, 0xFFFF'FFFFu);
    TempFolder folder;
    writeFile(folder / "x", {});
    EXPECT_EQ(wrap.channel->send(folder / "x"), 0xFFFF'FFFFu);
    EXPECT_EQ(wrap.channel->send(folder / "x"), 0u);
}

TEST(FileTransfer, ProgressOfAnEmptyTotalIsComplete) {
    // A total of 0 must not be divided by; it counts as 1.0. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((FileTransfer::Progress{1, "a", 0, 0, true}.fraction()), 1.0);
    EXPECT_EQ((FileTransfer::Progress{1, "a", 5, 10, false}.fraction()), 0.5);
}

TEST(FileTransfer, CancelAllFailsListingsDeletesPartialsAndKeepsReceivedFiles) {
    Probe probe(acceptingUploads());
    // One finished file and one partial one.
    Bytes data = patternBytes(10);
    probe.feed(Kind::offer, offerBody(1, 10, "kept.bin"));
    probe.feed(Kind::chunk, chunkBody(1, 0, data));
    probe.feed(Kind::done, doneBody(1, crypto::sha256(data)));
    probe.feed(Kind::offer, offerBody(2, 100, "partial.bin"));
    probe.feed(Kind::chunk, chunkBody(2, 0, data));
    // The partial file must exist before cancelAll, or finding none afterwards would prove
    // nothing.
    ASSERT_EQ(partialFiles(probe.inbox.path()).size(), 1u);

    // list blocks until it is answered, so it runs on its own thread. Waiting for the request to
    // be sent makes sure cancelAll meets a listing that is already pending.
    auto listing = std::async(std::launch::async, [&] { return probe.channel->list("Documents"); });
    ASSERT_TRUE(probe.events.waitFor([&] { return probe.sent(Kind::list).size() == 1; }));
    probe.channel->cancelAll("disconnected");
    try {
        // get rethrows on this thread what list threw on the other one.
        listing.get();
        FAIL() << "the listing should fail";
    } catch (const DVError& error) {
        EXPECT_EQ(error.kind(), DVError::Kind::rejected);
        EXPECT_STREQ(error.what(), "rejected: disconnected");
    }
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
    EXPECT_EQ(readFile(probe.inbox / "kept.bin"), data);
    // Only the partial upload raises an event: the finished file is no longer a transfer, and the
    // listing reports through its exception.
    EXPECT_EQ(probe.events.failed(), std::vector<std::string>{"partial.bin: disconnected"});
    // The channel has ended: chunks of the cancelled transfer are ignored, new listings fail at once.
    probe.feed(Kind::chunk, chunkBody(2, 10, data));
    EXPECT_TRUE(partialFiles(probe.inbox.path()).empty());
    EXPECT_THROW(probe.channel->list(""), DVError);
}

TEST(FileTransfer, ListingEndsWhenItsStopTokenIsTriggered) {
    Probe probe;
    std::stop_source source;
    auto listing = std::async(std::launch::async, [&] { return probe.channel->list("", source.get_token()); });
    ASSERT_TRUE(probe.events.waitFor([&] { return probe.sent(Kind::list).size() == 1; }));
    // The request is already out, so the stop has to end a wait in progress.
    source.request_stop();
    EXPECT_THROW(listing.get(), FileTransfer::Cancelled);
}
