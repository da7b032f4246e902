// The remote window over a scripted session: what it shows for the controller's state, its start and
// stop, the PIN sheet, and files dropped on the picture.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QCoreApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <condition_variable>
#include <mutex>

#include "core/connection/Protocol.hpp"
#include "support/LoopbackHost.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/common/Contrast.hpp"
#include "viewer/remote/PINPromptSheet.hpp"
#include "viewer/remote/RemoteDoubles.hpp"
#include "viewer/remote/RemoteWindow.hpp"
#include "viewer/remote/ScaledRun.hpp"
#include "viewer/remote/VideoView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::viewer::test;
namespace E = kelpo::SessionEvent;

namespace {

// hostRecord and identityError are read when the window asks the model, not when the window is
// built, so a test can change them at any point and the next look-up sees the change. The model's
// callbacks capture the fixture itself; the windows are locals of the test bodies and are gone
// before it.
class RemoteWindowTest : public ::testing::Test {
protected:
    RemoteWindowTest() { hostRecord = ControllerRig::host(); }

    RemoteWindow::Model model() {
        RemoteWindow::Model m;
        // The record is returned by value and only for a matching fingerprint. With hostRecord
        // reset the answer is an empty optional, which is how the tests stand for a host that is
        // no longer paired.
        m.host = [this](const Bytes& fingerprint) -> std::optional<KnownHost> {
            if (hostRecord && hostRecord->hostFingerprint == fingerprint) return hostRecord;
            return std::nullopt;
        };
        // Throwing stands for a failed load; the text after the colon in the controller's status
        // comes from this exception.
        m.identity = [this]() -> std::shared_ptr<const DeviceIdentity> {
            if (identityError) throw std::runtime_error(*identityError);
            return identity;
        };
        m.setSessionActivity = rig.environment.setSessionActivity;
        m.confirmEmailPIN = rig.environment.confirmEmailPIN;
        return m;
    }

    // The fingerprint comes from ControllerRig::host() and not from hostRecord, so a window can
    // also be opened after hostRecord was reset. A test that needs a special record or an identity
    // error must set it before calling this if the first look-up is to see it.
    std::unique_ptr<RemoteWindow> open(bool viewOnly = false) {
        auto window = std::make_unique<RemoteWindow>(ControllerRig::host().hostFingerprint, model(), viewOnly,
                                                     rig.environment);
        window->show();
        return window;
    }

    static QAction* action(QWidget& window, const QString& text) {
        for (auto* a : window.findChildren<QAction*>())
            if (a->text() == text) return a;
        return nullptr;
    }

    // Hidden labels do not count: isVisible() is false when the label or a parent of it is hidden.
    // So nullptr means that the text is not showing, and the tests use this for absence as well as
    // for presence.
    QLabel* labelWith(QWidget& root, const QString& text) {
        for (auto* label : root.findChildren<QLabel*>())
            if (label->text() == text && label->isVisible()) return label;
        return nullptr;
    }

    // Keeps the scripted sessions after their windows are gone, so their counters can still be
    // read then. session() gives the newest one, which matters wherever a test starts more than
    // one.
    ControllerRig rig;
    std::optional<KnownHost> hostRecord;
    std::optional<std::string> identityError;
    std::shared_ptr<const DeviceIdentity> identity = kelpo::test::makeIdentity();
};

}  // namespace

TEST_F(RemoteWindowTest, AHostNoLongerPairedShowsOnlyTheNoticeAndStartsNothing) {
    hostRecord.reset();
    auto window = open();
    auto* notice = labelWith(*window, "This computer is no longer paired.");
    ASSERT_NE(notice, nullptr);
    EXPECT_GE(notice->minimumWidth(), 400);
    EXPECT_GE(notice->minimumHeight(), 200);
    // No session was created at all, which is stricter than one that was created and then stopped.
    EXPECT_TRUE(rig.sessions.empty());
}

// The offscreen screen here is 800 x 600; the scaled runs below give other screens and scales.
TEST_F(RemoteWindowTest, TheFirstSizeFitsTheScreensFreeArea) {
    // The ratio is 1.6. On a free area of 800 x 600 the width is the tighter limit: 800 wide gives
    // 500 high, so a window that fits has to shrink in both directions to keep the ratio.
    const QSize usual(1024, 640);
    auto window = open();
    const QRect free = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    SCOPED_TRACE("free " + std::to_string(free.width()) + "x" + std::to_string(free.height()) + ", window " +
                 std::to_string(window->width()) + "x" + std::to_string(window->height()));
    // The frame is compared, not the content, so that a title bar and borders also stay inside the
    // free area. The ratio and the usual size below are about the content alone.
    EXPECT_LE(frame.width(), free.width());
    EXPECT_LE(frame.height(), free.height());
    EXPECT_LE(window->width(), usual.width());
    // The tolerance leaves room for rounding to whole pixels: 720 x 450 is exactly 1.6 and 720 x
    // 451 is about 1.596, which still passes.
    EXPECT_NEAR(window->width() / double(window->height()), usual.width() / double(usual.height()), 0.01);
    // Where the usual size has room (with a tenth to spare for the frame), it is the usual size.
    if (usual.width() <= free.width() * 0.9 && usual.height() <= free.height() * 0.9) {
        // Reached from a free area of 1138 x 712 upwards, since 1024 / 0.9 is about 1137.8 and 640
        // / 0.9 about 711.1.
        EXPECT_EQ(window->size(), usual);
    }
}

TEST(RemoteWindowScaled, TheFirstSizeFitsTheScreensFreeAreaAtEachScale) {
    struct Row {
        double factor;
        int width, height;  // the screen, in device pixels
    };
    // Divided by the factor these are 960 x 600, 1280 x 720 and 2560 x 1440. With the whole screen
    // free, the first is too small for the usual size, the second just has room (720 * 0.9 = 648,
    // against 640) and the third has plenty, so both sides of the condition in the test above are
    // covered.
    const Row rows[] = {{2, 1920, 1200}, {1.5, 1920, 1080}, {1, 2560, 1440}};
    kelpo::test::TempFolder folder;
    for (const auto& row : rows) {
        const auto config = folder / "screen.json";
        kelpo::test::writeFile(config, bytesOf("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " +
                                               std::to_string(row.width) + ", \"height\": " + std::to_string(row.height) +
                                               "}]}"));
        // The test above is named here as a string, so renaming it means changing this line too.
        // Scale and platform are settled when a Qt application starts, which is why they are
        // passed along with the name instead of being set here.
        EXPECT_EQ(failureAtScale("RemoteWindowTest.TheFirstSizeFitsTheScreensFreeArea", row.factor,
                                 QString::fromStdString("offscreen:configfile=" + config.string())),
                  "");
    }
}

TEST_F(RemoteWindowTest, ShowingStartsTheSessionAndClosingStopsIt) {
    auto window = open();
    ASSERT_EQ(rig.sessions.size(), 1u);
    EXPECT_EQ(rig.session().starts, 1);
    EXPECT_TRUE(window->controller()->control());
    EXPECT_EQ(window->windowTitle(), "Studio \u2014 connecting\u2026");
    rig.session().deliver(E::Secure{});
    EXPECT_EQ(window->windowTitle(), "Studio \u2014 end-to-end encrypted");
    EXPECT_EQ(rig.registry.size(), 1u);
    // The window object still exists after this, so the stop counted below comes from closing and
    // not from the destructor.
    window->close();
    EXPECT_EQ(rig.session().stops, 1);
    EXPECT_TRUE(rig.registry.empty());
}

TEST_F(RemoteWindowTest, ViewOnlyStartsWithControlOffAndTheSwitchLetsInputThrough) {
    auto window = open(true);
    // Starts from whichever action comes first; the loop then moves the pointer to the one whose
    // text is "Control".
    auto* control = window->findChildren<QAction*>()[0];
    for (auto* action : window->findChildren<QAction*>())
        if (action->text() == "Control") control = action;
    EXPECT_FALSE(control->isChecked());
    auto feed = window->videoView()->feed();
    window->videoView()->resize(1600, 900);
    // Goes straight to the feed's input, without a Qt event, so what is tested is the control
    // switch and not the view's event handling.
    feed->input().mouseMove(800, 450, 1600, 900);
    EXPECT_TRUE(rig.session().inputs.empty());
    control->trigger();
    EXPECT_TRUE(window->controller()->control());
    feed->input().mouseMove(800, 450, 1600, 900);
    // Exactly one: the move made while control was off was dropped, not kept and sent once control
    // came on.
    EXPECT_EQ(rig.session().inputs.size(), 1u);
}

TEST_F(RemoteWindowTest, AFailedIdentityLoadIsShownInsteadOfConnecting) {
    // Set before open(), because showing the window is what loads the identity and starts the
    // session.
    identityError = "permission denied";
    auto window = open();
    EXPECT_TRUE(rig.sessions.empty());
    EXPECT_EQ(window->controller()->status(), "could not load this device's identity: permission denied");
    EXPECT_EQ(window->windowTitle(), "Studio \u2014 could not load this device's identity: permission denied");
}

TEST_F(RemoteWindowTest, PanelsBannerAndTransferLineFollowTheController) {
    auto window = open();
    auto& session = rig.session();
    session.deliver(E::PinRequired{});
    session.deliver(E::PinNotEntered{});
    ASSERT_NE(labelWith(*window, "Studio asks for its connection PIN"), nullptr);
    ASSERT_NE(labelWith(*window, "Nobody typed it, so this computer stopped connecting."), nullptr);

    // With both states set the taken-over panel wins.
    window->controller()->start(*hostRecord, nullptr);
    // start() has made a new session, so the event must go to rig.session() again; the reference
    // taken at the top still names the first one.
    rig.session().deliver(E::TakenOver{"Ana"});
    rig.session().deliver(E::PinNotEntered{});
    // Both states are confirmed first. Otherwise the missing PIN text below could mean that its
    // state was never set, and not that the other panel takes precedence.
    ASSERT_TRUE(window->controller()->pinNotEntered());
    ASSERT_TRUE(window->controller()->pausedBy());
    ASSERT_NE(labelWith(*window, "Ana is using Studio"), nullptr);
    EXPECT_NE(labelWith(*window, "You'll get the screen back when Ana disconnects."), nullptr);
    EXPECT_EQ(labelWith(*window, "Studio asks for its connection PIN"), nullptr);

    // Take back claims the screen of a running session and gives the keyboard back to the picture.
    window->controller()->start(*hostRecord, nullptr);
    // Nothing here delivers TakenOver to this third session, yet the Take back button is expected
    // to be showing: the panel is still up after the restart.
    auto& third = rig.session();
    QPushButton* takeBack = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text() == "Take back" && button->isVisible()) takeBack = button;
    ASSERT_NE(takeBack, nullptr);
    // Puts the focus on the button first, so that the check on focusWidget() proves the click
    // moved it to the picture.
    takeBack->setFocus();
    takeBack->click();
    EXPECT_EQ(third.claims, 1);
    EXPECT_EQ(window->focusWidget(), window->videoView());

    window->controller()->showTransfer("Sending a.txt \u2014 25%", true);
    EXPECT_NE(labelWith(*window, "Sending a.txt \u2014 25%"), nullptr);
    window->controller()->handle(E::AddedDevicesNotice{{AddedDevices::Entry{}}});
    ASSERT_TRUE(window->controller()->addedBanner());
    // Compared with the controller's own text, so the banner's wording can change without touching
    // this test.
    EXPECT_NE(labelWith(*window, QString::fromStdString(*window->controller()->addedBanner())), nullptr);
    window->findChild<QToolButton*>("bannerClose")->click();
    // Closing has to clear the controller's state; hiding the label alone would not pass.
    EXPECT_FALSE(window->controller()->addedBanner());
}

TEST_F(RemoteWindowTest, PINSheetSendsThePinOrCancelsTheSession) {
    // Has to be set before the PIN is asked for, as the sheet takes its first-PIN warning from the
    // record.
    hostRecord->addedByEmail = true;
    auto window = open();
    rig.session().deliver(E::PinRequired{"wrong PIN"});
    ASSERT_NE(window->pinSheet(), nullptr);
    ASSERT_NE(window->pinSheet()->problemLabel(), nullptr);
    EXPECT_EQ(window->pinSheet()->problemLabel()->text(), "wrong PIN");
    ASSERT_NE(window->pinSheet()->warningLabel(), nullptr);
    EXPECT_EQ(window->pinSheet()->warningLabel()->text().toStdString(), hostRecord->firstPINWarning());
    window->pinSheet()->field()->setText("2468");
    window->pinSheet()->connectButton()->click();
    EXPECT_EQ(rig.session().pins, std::vector<std::string>{"2468"});
    EXPECT_FALSE(window->controller()->pinPrompt());
    EXPECT_EQ(window->pinSheet(), nullptr);

    // Once the first PIN was accepted the warning is gone; Cancel stops the session.
    hostRecord->emailPINConfirmed = true;
    // The window gets copies of the record, so the change above can reach the new sheet only
    // through a fresh look-up. An event without a text also means no problem label.
    rig.session().deliver(E::PinRequired{});
    ASSERT_NE(window->pinSheet(), nullptr);
    EXPECT_EQ(window->pinSheet()->warningLabel(), nullptr);
    EXPECT_EQ(window->pinSheet()->problemLabel(), nullptr);
    window->pinSheet()->reject();
    EXPECT_EQ(rig.session().stops, 1);
    EXPECT_EQ(window->controller()->status(), "PIN not entered");
    // Cancelling is kept apart from nobody typing the PIN: the status reads "PIN not entered", but
    // the state behind the panel for an unanswered request stays off.
    EXPECT_FALSE(window->controller()->pinNotEntered());
}

TEST_F(RemoteWindowTest, FilesDroppedOnThePictureAreSentWithOneDropPoint) {
    kelpo::test::TempFolder folder;
    // Guards `sent`, which the upload threads fill through setup.send while the test thread reads
    // it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> sent;
    FileTransfer::Setup setup;
    setup.inbox = folder.path();
    setup.backlog = [] { return int64_t{0}; };
    setup.send = [&](Bytes frame) {
        // A new deframer for every call, so each call must carry whole frames; one split over two
        // calls would not be put together.
        Deframer deframer;
        deframer.push(frame);
        std::lock_guard lock(mutex);
        while (auto f = deframer.next()) sent.push_back(*f);
        arrived.notify_all();
    };
    auto window = open();
    rig.session().channel = std::make_shared<FileTransfer>(std::move(setup));
    QList<QUrl> urls;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        kelpo::test::writeFile(folder / name, Bytes(10, 1));
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString((folder / name).string())));
    }
    auto places = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::pair<float, float>> out;
        for (const auto& f : sent) {
            if (f.type != 50) continue;
            ByteReader reader(f.payload);
            reader.u32();
            // Read into a variable of its own because the order in which function arguments are
            // evaluated is not fixed; with two reads inside one call x and y could change places.
            float x = reader.f32();
            out.emplace_back(x, reader.f32());
        }
        return out;
    };
    auto drop = [&](QPointF at) {
        // The event only points to this data and does not own it. That is enough here, because the
        // view handles the event before this function returns.
        QMimeData data;
        data.setUrls(urls);
        QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the view: the application delivers drops only during a real drag.
        static_cast<QObject*>(window->videoView())->event(&event);
    };
    window->videoView()->resize(1600, 1000);  // 16:9 picture from y 50 to 950
    // The point is relative to the picture and not to the view: 400 / 1600 = 0.25 across, and (275
    // - 50) / 900 = 0.25 down.
    drop(QPointF(400, 275));
    drop(QPointF(400, 20));  // on the bar: no point
    {
        // Every upload has handed its last frame over (on the upload threads).
        std::unique_lock lock(mutex);
        // Two drops of three files make six uploads, each counted by one frame of type 44. Waiting
        // gives the mutex up, so the upload threads can go on adding frames.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::count_if(sent.begin(), sent.end(), [](const Frame& f) { return f.type == 44; }) == 6;
        }));
    }
    // Three points and not six: one for each file of the first drop, none for the second. 0.25 is
    // exact in binary, so plain equality works. places() locks the mutex itself, so the block
    // above must have released it, or this call would deadlock.
    EXPECT_EQ(places(), (std::vector<std::pair<float, float>>(3, {0.25f, 0.25f})));
    // setup.send holds references to the mutex, the condition and the list of this test, while the
    // session that holds the channel belongs to the fixture and lives longer. The tasks are
    // therefore stopped before those locals go.
    window->controller()->tasks().stopAll();
}

TEST_F(RemoteWindowTest, ForgettingTheHostShowsTheNoticeAndStopsTheSessionAndPairingAgainStartsOne) {
    auto window = open();
    auto* sound = action(*window, "Sound");
    ASSERT_NE(sound, nullptr);
    sound->trigger();
    EXPECT_FALSE(window->controller()->sound());
    EXPECT_EQ(rig.storedSound, false);
    // Both sheets are opened so that the checks after the refresh have something to see closed.
    rig.session().deliver(E::PinRequired{});
    window->showFiles();
    ASSERT_NE(window->pinSheet(), nullptr);
    ASSERT_NE(window->filesSheet(), nullptr);

    auto saved = hostRecord;
    hostRecord.reset();
    // Changing the record does not tell the window anything; refresh() makes it look the host up
    // again.
    window->refresh();
    EXPECT_NE(labelWith(*window, "This computer is no longer paired."), nullptr);
    EXPECT_EQ(window->windowTitle(), "This computer is no longer paired.");
    EXPECT_EQ(rig.session().stops, 1);
    EXPECT_TRUE(rig.registry.empty());
    // No sheet stays over the notice.
    EXPECT_EQ(window->pinSheet(), nullptr);
    EXPECT_EQ(window->filesSheet(), nullptr);
    EXPECT_FALSE(window->controller()->pinPrompt());
    // Hidden, not deleted: the same pointer is used again below, after the host is paired again.
    auto* toolbar = window->findChild<QToolBar*>("remoteToolbar");
    EXPECT_FALSE(toolbar->isVisible());

    // Paired again while the window is open: its content, its toolbar and a new session.
    hostRecord = saved;
    window->refresh();
    // Pairing again creates a second session and does not restart the stopped one, so the counters
    // read from here on are those of the new session.
    ASSERT_EQ(rig.sessions.size(), 2u);
    EXPECT_EQ(rig.session().starts, 1);
    EXPECT_EQ(rig.registry.size(), 1u);
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_EQ(window->windowTitle(), "Studio \u2014 connecting\u2026");
}

// The chooser is modal to the window, titled for the command, and opens in the home folder, then in the
// folder files were last chosen from.
TEST_F(RemoteWindowTest, SendFileChooserIsModalToTheWindowAndOpensWhereFilesWereLastChosen) {
    auto window = open();
    kelpo::test::TempFolder browsed;
    kelpo::test::TempFolder typed;
    kelpo::test::writeFile(browsed / "notes.txt", Bytes{1});
    kelpo::test::writeFile(typed / "photo.jpg", Bytes{2});
    struct Seen {
        bool shown = false;
        QWidget* parent = nullptr;
        Qt::WindowModality modality = Qt::NonModal;
        QString title;
        std::string directory;
    };
    enum class Answer { cancel, browse, type };
    // Shows the chooser from the toolbar and answers it: cancels, or chooses `file` after browsing to its
    // folder, or types its whole path into the name field wherever the chooser stands.
    auto choose = [&](Answer answer, const std::filesystem::path& file = {}) {
        auto seen = std::make_shared<Seen>();
        // Queued before the action is triggered, because trigger() returns only after the chooser
        // has closed. The timer fires in the chooser's own event loop; set up afterwards, it would
        // come too late to answer it.
        QTimer::singleShot(0, [seen, answer, file] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // `shown` then stays false, and the test fails on its ASSERT_TRUE(shown).
            if (!chooser) return;
            *seen = {true, chooser->parentWidget(), chooser->windowModality(), chooser->windowTitle(),
                     chooser->directory().absolutePath().toStdString()};
            const QString path = QString::fromStdString(file.string());
            switch (answer) {
            case Answer::cancel: return chooser->reject();
            case Answer::browse:
                chooser->setDirectory(QString::fromStdString(file.parent_path().string()));
                chooser->selectFile(path);
                break;
            // The chooser's folder is left alone, so the chosen file lies outside the folder on
            // show. This separates remembering the file's folder from remembering the chooser's.
            case Answer::type: {
                auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
                if (!name) return chooser->reject();
                name->setText(path);
                break;
            }
            }
            // The cast is needed because accept() is protected in QFileDialog and public in
            // QDialog; the call is virtual, so the chooser's version still runs.
            static_cast<QDialog*>(chooser)->accept();  // the chooser's own accept, checking the files
        });
        action(*window, "Send File\u2026")->trigger();
        return *seen;
    };
    // Goes through QDir just as the chooser's folder does, so both sides of a comparison are
    // written the same way.
    auto absolute = [](const kelpo::test::TempFolder& folder) {
        return QDir(QString::fromStdString(folder.path().string())).absolutePath().toStdString();
    };

    auto first = choose(Answer::browse, browsed / "notes.txt");
    ASSERT_TRUE(first.shown);
    EXPECT_EQ(first.parent, window.get());
    EXPECT_EQ(first.modality, Qt::WindowModal);
    EXPECT_EQ(first.title, "Send File");
    EXPECT_EQ(first.directory, QDir::homePath().toStdString());
    EXPECT_EQ(window->controller()->transfer(), "Not connected yet");  // the chosen file went to upload

    // A path typed in the name field chooses a file outside the folder shown: its folder is the one kept.
    auto second = choose(Answer::type, typed / "photo.jpg");
    ASSERT_TRUE(second.shown);
    // Each chooser shows what the one before left behind: this one opens where the first file was
    // browsed to, and the next one in the folder of the path typed here.
    EXPECT_EQ(second.directory, absolute(browsed));

    auto third = choose(Answer::cancel);
    ASSERT_TRUE(third.shown);
    EXPECT_EQ(third.directory, absolute(typed));
    // A cancelled chooser keeps the folder.
    EXPECT_EQ(choose(Answer::cancel).directory, absolute(typed));
}

TEST_F(RemoteWindowTest, SwitchingControlOffReleasesWhatIsHeldOnTheHost) {
    auto window = open();
    auto* view = window->videoView();
    view->resize(1600, 900);
    // The native scan code is 42 + 8 = 50, and the host is expected to get it as key 56, with
    // 0x20000 while it is down and 0 once it is released.
    auto key = [&](bool down) {
        QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 42 + 8, 0, 0);
        QCoreApplication::sendEvent(view, &event);
    };
    auto mouse = [&](QEvent::Type type) {
        QMouseEvent event(type, QPointF(800, 450), view->mapToGlobal(QPointF(800, 450)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    key(true);
    mouse(QEvent::MouseButtonPress);
    auto* control = action(*window, "Control");
    control->trigger();  // off
    // The real releases come while control is off and must add nothing, since switching off has
    // already released both on the host.
    key(false);
    mouse(QEvent::MouseButtonRelease);
    control->trigger();  // on
    // The centre of the pixel right and below the view's centre.
    const float x = static_cast<float>(800.5 / 1600), y = static_cast<float>(450.5 / 900);
    // Exactly four events: the two presses, then the two releases sent by switching off. Neither
    // the real releases nor switching on again adds a fifth.
    EXPECT_EQ(rig.session().inputs, (std::vector<InputEvent>{
                                        InputEvent{Key{56, true, 0x20000}},
                                        InputEvent{MouseButton{0, true, x, y, 1}},
                                        InputEvent{Key{56, false, 0}},
                                        InputEvent{MouseButton{0, false, x, y, 1}},
                                    }));
}

TEST_F(RemoteWindowTest, EveryWayOfEndingTheSessionReleasesWhatIsHeldOnTheHostFirst) {
    struct Row {
        const char* name;
        // Takes the owning pointer by reference so that one of the rows can destroy the window.
        std::function<void(std::unique_ptr<RemoteWindow>&)> end;
    };
    const Row rows[] = {
        // What Alt+F4 does: the window manager asks the window to close.
        {"closed by the window manager", [](auto& window) { window->windowHandle()->close(); }},
        {"closed by the program", [](auto& window) { window->close(); }},
        {"destroyed", [](auto& window) { window.reset(); }},
        {"its host forgotten", [this](auto& window) {
             hostRecord.reset();
             window->refresh();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The last row resets the record, so it is set again for each run; without it, a row
        // placed after that one would open on the notice and have no session.
        hostRecord = ControllerRig::host();
        auto window = open();
        auto* view = window->videoView();
        QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, 56 + 8, 0, 0);
        QCoreApplication::sendEvent(view, &alt);
        QPointF at(view->width() / 2.0, view->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view, &press);
        // Still valid after the window is destroyed, because the rig keeps the session.
        auto& session = rig.session();
        ASSERT_EQ(session.inputs.size(), 2u);
        // The view has whatever size the window's layout gave it, so the position is taken from
        // the press that was sent and the release is expected at the same point.
        const auto pressed = std::get<MouseButton>(session.inputs[1].value);
        std::vector<InputEvent> atStop;
        // Copies the inputs at the moment of the stop. Looking at them only afterwards would not
        // tell a release sent before the stop from one sent after it.
        session.onStop = [&] { atStop = session.inputs; };
        row.end(window);
        EXPECT_EQ(session.stops, 1);
        EXPECT_EQ(atStop, (std::vector<InputEvent>{InputEvent{Key{58, true, 0x80000}}, session.inputs[1],
                                                   InputEvent{Key{58, false, 0}},
                                                   InputEvent{MouseButton{0, false, pressed.x, pressed.y, 1}}}));
        // The callback refers to atStop, which goes at the end of this round, before the window
        // does, while the session lives on in the rig. A later stop would otherwise write to a
        // variable that no longer exists.
        session.onStop = nullptr;
    }
}

TEST_F(RemoteWindowTest, ControlsOnAndOffLooksAreToldApartAtAGlanceAndItsStateIsReadable) {
    auto window = open();
    QAction* control = action(*window, "Control");
    auto* button = qobject_cast<QToolButton*>(window->findChild<QToolBar*>("remoteToolbar")->widgetForAction(control));
    ASSERT_NE(button, nullptr);
    // Triggers the action only if it is not yet in the wanted state, so the result does not depend
    // on how the window started. The picture is taken after the controller and the accessible
    // state have been checked to agree.
    auto look = [&](bool on) {
        if (control->isChecked() != on) control->trigger();
        EXPECT_EQ(window->controller()->control(), on);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        EXPECT_TRUE(accessible && accessible->state().checkable && bool(accessible->state().checked) == on);
        return button->grab().toImage();
    };
    const QImage on = look(true);
    const QImage off = look(false);
    // The loops below use one set of coordinates for both pictures, so their sizes must match.
    ASSERT_EQ(on.size(), off.size());
    // Most of the button changes between the two, each changed point by the contrast asked of graphics.
    int changed = 0;
    for (int x = 0; x < on.width(); ++x) {
        // The comparison counts as 1 or 0, so the sum is the number of points whose contrast
        // between the two looks is at least 3.
        for (int y = 0; y < on.height(); ++y) changed += contrast(on.pixelColor(x, y), off.pixelColor(x, y)) >= 3.0;
    }
    // The bar is a third of all points: a button of 30 x 30 needs 300 of its 900 to change.
    EXPECT_GE(changed, on.width() * on.height() / 3) << "of " << on.width() * on.height();
}
