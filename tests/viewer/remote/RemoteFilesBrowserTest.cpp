// The remote files browser against the host double's own file channel through a real loopback session.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QPushButton>
#include <QToolButton>
#include <QLabel>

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
