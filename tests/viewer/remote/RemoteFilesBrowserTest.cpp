// The remote files browser against the host double's own file channel through a real loopback session.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QPushButton>
#include <QToolButton>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocument>

#include <thread>

#include "support/FileTransferLink.hpp"
#include "support/SmallFileSystem.hpp"
#include "support/TestFiles.hpp"
#include "viewer/remote/LoopbackRig.hpp"
#include "viewer/remote/RemoteFilesBrowser.hpp"
#include "viewer/remote/RemoteFilesView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::viewer::test;
using Entry = FileTransfer::Entry;

namespace {

class RemoteFilesBrowserTest : public ::testing::Test {
protected:
    RemoteFilesBrowserTest() {
        std::filesystem::create_directories(rig.root / "Home" / "Documents");
        kelpo::test::writeFile(rig.root / "Home" / "plan.txt", Bytes(200'000, 7));
        kelpo::test::writeFile(rig.root / "Home" / "Documents" / "deep.txt", Bytes(0));
    }
    bool loaded(const RemoteFilesBrowser& browser) {
        return rig.waitFor([&] { return !browser.loading(); });
    }

    LoopbackRig rig;
};

}  // namespace

TEST_F(RemoteFilesBrowserTest, ListsNavigatesAndClearsTheSelectionOnEveryNavigation) {
    ASSERT_TRUE(rig.connect());
    auto browser = RemoteFilesBrowser::create(rig.controller, "Studio");
    EXPECT_EQ(browser->title(), "Home on Studio");
    EXPECT_FALSE(browser->canGoBack());
    browser->load();
    EXPECT_TRUE(browser->loading());
    ASSERT_TRUE(loaded(*browser));
    const std::vector<Entry> home{{"Documents", true, 0}, {"plan.txt", false, 200'000}};
    EXPECT_EQ(browser->entries(), home);
    EXPECT_FALSE(browser->error());

    browser->select(home[1]);
    EXPECT_TRUE(browser->canDownload());
    browser->open(home[0]);
    EXPECT_FALSE(browser->selection());  // never a name from the folder left behind
    EXPECT_FALSE(browser->canDownload());
    EXPECT_EQ(browser->title(), "~/Documents");
    ASSERT_TRUE(loaded(*browser));
    EXPECT_EQ(browser->entries(), (std::vector<Entry>{{"deep.txt", false, 0}}));

    browser->select(browser->entries()[0]);
    browser->back();
    EXPECT_FALSE(browser->selection());
    EXPECT_EQ(browser->title(), "Home on Studio");
    ASSERT_TRUE(loaded(*browser));
    EXPECT_EQ(browser->entries(), home);

    // A folder the host will not list: its error, an empty list, the failed folder in the title.
    browser->open(Entry{"Gone", true, 0});
    ASSERT_TRUE(loaded(*browser));
    EXPECT_EQ(browser->title(), "~/Gone");
    ASSERT_TRUE(browser->error());
    EXPECT_EQ(browser->error()->rfind("rejected: ", 0), 0u) << *browser->error();
    EXPECT_TRUE(browser->entries().empty());
    browser->back();
    ASSERT_TRUE(loaded(*browser));
    EXPECT_FALSE(browser->error());
    EXPECT_EQ(browser->entries(), home);
}

TEST_F(RemoteFilesBrowserTest, DownloadIsRequestedAndArrivesInDownloads) {
    ASSERT_TRUE(rig.connect());
    auto browser = RemoteFilesBrowser::create(rig.controller, "Studio");
    int dismissed = 0;
    browser->setOnDismiss([&] { ++dismissed; });
    browser->load();
    ASSERT_TRUE(loaded(*browser));
    browser->open(Entry{"plan.txt", false, 200'000});
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(rig.controller->transfer(), "Requested plan.txt\u2026");
    rig.doubles.clock.advance(std::chrono::seconds(10));  // sticky until the session's next line
    EXPECT_EQ(rig.controller->transfer(), "Requested plan.txt\u2026");
    ASSERT_TRUE(rig.waitFor([&] { return !rig.doubles.revealed.empty(); }));
    EXPECT_EQ(rig.controller->transfer(), "Saved plan.txt in Downloads");
    EXPECT_EQ(kelpo::test::readFile(rig.root / "Downloads" / "plan.txt"), Bytes(200'000, 7));
}

TEST_F(RemoteFilesBrowserTest, ADownloadIntoAFullDiskSaysWhyItFailed) {
    kelpo::test::SmallFileSystem downloads(256 * 1024);
    if (downloads.unavailable()) GTEST_SKIP() << *downloads.unavailable();
    rig.environment.downloads = [&] { return downloads.path(); };
    kelpo::test::writeSparseFile(rig.root / "Home" / "big.bin", 256ull << 20);
    ASSERT_TRUE(rig.connect());
    auto browser = RemoteFilesBrowser::create(rig.controller, "Studio");
    browser->open(Entry{"big.bin", false, 256ull << 20});
    const std::string shown = "\u26a0\ufe0e cannot write big.bin: No space left on device";
    ASSERT_TRUE(rig.waitFor([&] { return rig.controller->transfer() == shown; }))
        << rig.controller->transfer().value_or("");
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    EXPECT_TRUE(rig.doubles.revealed.empty());
}

TEST_F(RemoteFilesBrowserTest, WithoutAConnectionNothingIsListedOrRequested) {
    auto controller = RemoteController::create(rig.environment);
    auto browser = RemoteFilesBrowser::create(controller, "Studio");
    int dismissed = 0;
    browser->setOnDismiss([&] { ++dismissed; });
    browser->load();
    EXPECT_EQ(browser->error(), "Not connected yet");
    EXPECT_FALSE(browser->loading());
    browser->open(Entry{"plan.txt", false, 1});
    EXPECT_EQ(controller->transfer(), "Not connected yet");
    EXPECT_EQ(dismissed, 1);
}

TEST_F(RemoteFilesBrowserTest, SheetShowsRowsWithByteCountsAndEnablesDownloadForFilesOnly) {
    ASSERT_TRUE(rig.connect());
    RemoteFilesView sheet(rig.controller, "Studio");
    EXPECT_FALSE(sheet.backButton()->isEnabled());
    ASSERT_TRUE(rig.waitFor([&] { return sheet.list()->topLevelItemCount() == 2; }));
    auto* folder = sheet.list()->topLevelItem(0);
    auto* file = sheet.list()->topLevelItem(1);
    EXPECT_EQ(folder->text(0), "Documents");
    EXPECT_EQ(folder->text(1), "");
    EXPECT_EQ(file->text(0), "plan.txt");
    EXPECT_EQ(file->text(1), RemoteFilesView::byteCount(200'000));
    EXPECT_FALSE(sheet.downloadButton()->isEnabled());
    sheet.list()->setCurrentItem(folder);
    EXPECT_FALSE(sheet.downloadButton()->isEnabled());
    sheet.list()->setCurrentItem(file);
    EXPECT_TRUE(sheet.downloadButton()->isEnabled());
    EXPECT_EQ(RemoteFilesView::byteCount(0).toStdString(), "0 bytes");
    EXPECT_EQ(RemoteFilesView::byteCount(200'000).toStdString(), "200.0 kB");
}

namespace {

// Listings answered by hand, in any order: the session's file channel records each request and the
// test answers it.
class OverlappingListingsTest : public ::testing::Test {
protected:
    OverlappingListingsTest() {
        rig.make();
        rig.controller->start(ControllerRig::host(), nullptr);
        rig.session().channel = probe.channel;
    }
    ~OverlappingListingsTest() override { probe.channel->cancelAll("test over"); }

    // The id of the last request for `folder` once `count` listing requests are sent (each load's
    // thread sends its own, so two loads in a row may send in either order).
    uint32_t request(size_t count, const std::string& folder) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto sent = probe.sent(FileTransfer::Kind::list);
        while (sent.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sent = probe.sent(FileTransfer::Kind::list);
        }
        std::optional<uint32_t> found;
        for (const auto& body : sent) {
            ByteReader reader(body);
            uint32_t id = reader.u32();
            Bytes path = reader.rest();
            if (std::string(path.begin(), path.end()) == folder) found = id;
        }
        if (sent.size() < count || !found) ADD_FAILURE() << "no listing request " << count << " for \"" << folder << "\"";
        return found.value_or(0);
    }
    // Answers one request and runs what the answer brings to the main thread.
    void answer(uint32_t id, const std::string& document) {
        probe.feed(FileTransfer::Kind::listing, ByteWriter().u32(id).bytes(bytesOf(document)).data);
        ASSERT_TRUE(rig.main.waitForWork());
        rig.main.pump();
    }

    ControllerRig rig;
    kelpo::testing::Probe probe;
};

const char* homeDocument = R"([{"name":"Documents","dir":true,"size":0},{"name":"plan.txt","dir":false,"size":5}])";
const char* documentsDocument = R"([{"name":"deep.txt","dir":false,"size":0}])";
const std::vector<Entry> homeEntries{{"Documents", true, 0}, {"plan.txt", false, 5}};

}  // namespace

TEST_F(OverlappingListingsTest, OnlyTheAnswerToTheLatestLoadIsShown) {
    auto browser = RemoteFilesBrowser::create(rig.controller, "Studio");
    browser->load();
    answer(request(1, ""), homeDocument);
    ASSERT_EQ(browser->entries(), homeEntries);

    // Into Documents and straight back; the inner folder answers last.
    browser->open(homeEntries[0]);
    browser->back();
    auto inner = request(3, "Documents");
    auto outer = request(3, "");
    answer(outer, homeDocument);
    EXPECT_FALSE(browser->loading());
    answer(inner, documentsDocument);
    EXPECT_EQ(browser->title(), "Home on Studio");
    EXPECT_EQ(browser->entries(), homeEntries);
    EXPECT_FALSE(browser->loading());

    // The same with the inner folder answering first: it is dropped and loading stays on.
    browser->open(homeEntries[0]);
    browser->back();
    inner = request(5, "Documents");
    outer = request(5, "");
    answer(inner, documentsDocument);
    EXPECT_TRUE(browser->loading());
    EXPECT_EQ(browser->entries(), homeEntries);
    answer(outer, R"([{"name":"new.txt","dir":false,"size":1}])");
    EXPECT_FALSE(browser->loading());
    EXPECT_EQ(browser->entries(), (std::vector<Entry>{{"new.txt", false, 1}}));
}

// While a folder's listing is awaited the rows of the folder left behind stay; each opens against the
// folder it was listed from, never against the one being loaded.
TEST_F(OverlappingListingsTest, RowsShownWhileAFolderLoadsOpenInTheFolderTheyWereListedFrom) {
    auto gets = [&] {
        std::vector<std::string> paths;
        for (const auto& body : probe.sent(FileTransfer::Kind::get)) {
            ByteReader reader(body);
            reader.u32();
            Bytes path = reader.rest();
            paths.emplace_back(path.begin(), path.end());
        }
        return paths;
    };
    auto browser = RemoteFilesBrowser::create(rig.controller, "Studio");
    browser->load();
    answer(request(1, ""), R"([{"name":"Documents","dir":true,"size":0},{"name":"Music","dir":true,"size":0},)"
                           R"({"name":"plan.txt","dir":false,"size":5}])");
    const std::vector<Entry> home{{"Documents", true, 0}, {"Music", true, 0}, {"plan.txt", false, 5}};
    ASSERT_EQ(browser->entries(), home);

    browser->open(home[0]);
    auto documents = request(2, "Documents");
    ASSERT_EQ(browser->entries(), home);
    browser->open(home[2]);
    EXPECT_EQ(gets(), (std::vector<std::string>{"plan.txt"}));

    // An old folder row goes into that folder of the home folder, not one inside Documents.
    browser->open(home[1]);
    EXPECT_EQ(browser->title(), "~/Music");
    request(3, "Music");

    // A row selected in the old listing goes with it when the new listing arrives: Download is off
    // and nothing of that name is asked for in the new folder.
    browser->select(home[2]);
    answer(documents, documentsDocument);  // an older load: dropped
    answer(request(3, "Music"), R"([{"name":"plan.txt","dir":false,"size":9}])");
    EXPECT_EQ(browser->entries(), (std::vector<Entry>{{"plan.txt", false, 9}}));
    EXPECT_FALSE(browser->selection());
    EXPECT_FALSE(browser->canDownload());
    browser->open(browser->entries()[0]);
    EXPECT_EQ(gets(), (std::vector<std::string>{"plan.txt", "Music/plan.txt"}));
}

TEST_F(OverlappingListingsTest, TheSheetShowsFolderNamesAsPlainTextAndIsTitledByItsFolder) {
    RemoteFilesView sheet(rig.controller, "Studio");
    answer(request(1, ""), R"([{"name":"<b>bold</b>","dir":true,"size":0}])");
    EXPECT_EQ(sheet.windowTitle(), "Home on Studio");
    sheet.browser()->open(sheet.browser()->entries()[0]);
    // The tooltip as a tooltip shows it: rich text when it looks like rich text.
    QString tip = sheet.titleLabel()->toolTip();
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    EXPECT_EQ(shown.toPlainText(), "~/<b>bold</b>");
    EXPECT_EQ(sheet.windowTitle(), "~/<b>bold</b>");
}

TEST_F(OverlappingListingsTest, ClosingTheSheetDuringAListingStopsIt) {
    auto sheet = std::make_unique<RemoteFilesView>(rig.controller, "Studio");
    std::weak_ptr<RemoteFilesBrowser> browser = sheet->browser();
    EXPECT_TRUE(sheet->progress()->isVisibleTo(sheet.get()));
    auto id = request(1, "");
    sheet.reset();
    EXPECT_TRUE(browser.expired());
    probe.feed(FileTransfer::Kind::listing, ByteWriter().u32(id).bytes(bytesOf(homeDocument)).data);
    EXPECT_EQ(rig.main.pump(), 0);
}
