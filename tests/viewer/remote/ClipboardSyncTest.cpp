// The clipboard watcher: new local content goes out once, the host's content comes in without echo.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/remote/QtPasteboard.hpp"
#include "viewer/remote/RemoteDoubles.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::viewer::test;
namespace fs = std::filesystem;

namespace {

// Runs ClipboardSync against an in-memory pasteboard and a hand-driven clock. Local copies go onto
// the pasteboard, poll() lets the watcher look, and what it would send to the host lands in texts
// or files; apply and applyFiles play the host's side. Nothing is noticed between polls, so a test
// decides exactly which changes one look covers. The last test leaves the watcher aside and checks
// QtPasteboard's formats on the application's real clipboard.
class ClipboardSyncTest : public ::testing::Test {
protected:
    ClipboardSyncTest() {
        // Copied before start(), so the tests can show that content already present is not sent.
        pasteboard->copyText("there before");
        sync = ClipboardSync::create(
            pasteboard, clock.schedule(), [this](const std::string& t) { texts.push_back(t); },
            [this](const std::vector<fs::path>& f) { files.push_back(f); });
        sync->start();
        // The files must really exist, because their sizes (3 and 5 bytes) are part of the
        // signature that is compared.
        kelpo::test::writeFile(folder / "a.txt", Bytes(3, 1));
        kelpo::test::writeFile(folder / "b.txt", Bytes(5, 2));
    }
    // Advances by exactly one interval, which makes the next scheduled look due.
    void poll() { clock.advance(ClipboardSync::pollInterval); }

    ManualSchedule clock;
    kelpo::test::TempFolder folder;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<ClipboardSync> sync;
    std::vector<std::string> texts;
    std::vector<std::vector<fs::path>> files;
};

}  // namespace

TEST_F(ClipboardSyncTest, TextIsSentOnceAndNotWhatWasThereAtStart) {
    poll();
    pasteboard->copyText("one");
    // Two copies before a single poll give one send. The third copy, after that poll, is a new
    // change but equals the last text, so it is dropped too.
    pasteboard->copyText("one");
    poll();
    pasteboard->copyText("one");
    poll();
    pasteboard->copyText("two");
    poll();
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ClipboardSyncTest, HostTextIsNotEchoedNorSentAgainWhenCopiedLocally) {
    sync->apply("from host");
    EXPECT_EQ(pasteboard->text(), "from host");
    poll();
    // A fresh local copy, yet equal to the text the host just supplied, so the host already has
    // it.
    pasteboard->copyText("from host");
    poll();
    EXPECT_TRUE(texts.empty());
    pasteboard->copyText("mine");
    poll();
    EXPECT_EQ(texts, std::vector<std::string>{"mine"});
    // A host text equal to the last text does not touch the clipboard, even after it changed to files.
    pasteboard->copyFiles({folder / "a.txt"});
    // Read after copyFiles, so only apply could still change the count.
    int writes = pasteboard->writes;
    sync->apply("mine");
    EXPECT_EQ(pasteboard->writes, writes);
}

TEST_F(ClipboardSyncTest, FilesWinOverTextAndAreSentAgainOnlyWhenNamesOrSizesChange) {
    pasteboard->copyFiles({folder / "a.txt", folder / "b.txt"});
    poll();
    pasteboard->copyFiles({folder / "a.txt", folder / "b.txt"});
    poll();
    // Grows b.txt from 5 to 6 bytes, so its entry turns from "b.txt|5" into "b.txt|6" and the same
    // two paths go out a second time.
    kelpo::test::writeFile(folder / "b.txt", Bytes(6, 2));
    pasteboard->copyFiles({folder / "a.txt", folder / "b.txt"});
    poll();
    EXPECT_TRUE(texts.empty());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (std::vector<fs::path>{folder / "a.txt", folder / "b.txt"}));
    // An entry is the last path component and the size, in the order given, with -1 for a folder
    // or a missing file. The parent folder plays no part.
    EXPECT_EQ(ClipboardSync::signature({folder / "b.txt", folder.path(), folder / "missing"}),
              (std::vector<std::string>{"b.txt|6", folder.path().filename().string() + "|-1", "missing|-1"}));
}

TEST_F(ClipboardSyncTest, AppliedFilesAreNotSentBackAndStopEndsPolling) {
    sync->applyFiles({folder / "a.txt"});
    poll();
    pasteboard->copyFiles({folder / "a.txt"});
    poll();
    EXPECT_TRUE(files.empty());
    sync->stop();
    // Stopping also removes the poll already scheduled, so advancing the clock afterwards runs
    // nothing.
    EXPECT_EQ(clock.pending(), 0u);
    pasteboard->copyText("after stop");
    poll();
    EXPECT_TRUE(texts.empty());
}

TEST(QtPasteboard, FilesTravelAsUriListAndTheFileManagersCopyFormat) {
    QtPasteboard pasteboard;
    auto before = pasteboard.changeCount();
    pasteboard.writeFiles({"/tmp/a b.txt", "/tmp/c.txt"});
    EXPECT_GT(pasteboard.changeCount(), before);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->urls(), (QList<QUrl>{QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/c.txt")}));
    // The first line names the operation, then one percent-encoded URL per line with no newline at
    // the end; the space in "a b.txt" becomes %20.
    EXPECT_EQ(data->data(QtPasteboard::copiedFilesType), QByteArray("copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c.txt"));
    EXPECT_EQ(pasteboard.files(), (std::vector<fs::path>{"/tmp/a b.txt", "/tmp/c.txt"}));

    // A file manager's copy with only its own format; a web link is not a file.
    auto* copied = new QMimeData();
    // Unlike the written form this ends in a newline, which must not yield an extra empty path.
    copied->setData(QtPasteboard::copiedFilesType, "copy\nfile:///home/u/x.png\n");
    // The clipboard takes ownership of the QMimeData, so the test does not delete it.
    QGuiApplication::clipboard()->setMimeData(copied);
    EXPECT_EQ(pasteboard.files(), std::vector<fs::path>{"/home/u/x.png"});
    auto* link = new QMimeData();
    link->setUrls({QUrl("https://example.org/")});
    link->setText("https://example.org/");
    QGuiApplication::clipboard()->setMimeData(link);
    EXPECT_TRUE(pasteboard.files().empty());
    EXPECT_EQ(pasteboard.text(), "https://example.org/");

    pasteboard.writeText("plain");
    EXPECT_EQ(pasteboard.text(), "plain");
    EXPECT_TRUE(pasteboard.files().empty());
}
