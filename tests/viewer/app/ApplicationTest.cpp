/*
 * Runs the viewer application inside the test process and checks its windows, the way it serves
 * later starts, and its remote access bar. A fixture saves two hosts in a temporary folder, builds
 * ViewerApplication with its paths under that folder and destroys it before the folder goes. Later
 * starts are played by calling handle(), by sending a request with SingleInstance::forward, by a
 * second ViewerApplication and by the real program as a child process. What arrives through the
 * socket or the event queue is seen only while events are processed, so such checks wait in
 * processUntil or QApplication::exec. The last tests use SingleInstance, WindowDiagnostics and
 * RemoteAccessBar without the application.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include "ProgramRun.hpp"
#include "core/platform/Paths.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/computers/ComputersWindow.hpp"
#include "viewer/computers/HostRows.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/computers/RemoteAccessBar.hpp"
#include "viewer/app/ViewerApplication.hpp"
#include "viewer/app/WindowDiagnostics.hpp"
#include "viewer/remote/RemoteWindow.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

// The tag fills both the fingerprint and the agreement key, so a test can name a host again by
// value: the host saved with tag 1 is found as Bytes(32, 1). Hosts in one list need different
// tags, as windows and rows are looked up by fingerprint.
KnownHost knownHost(std::string name, uint8_t tag) {
    KnownHost host;
    host.name = std::move(name);
    host.relay = RelayEndpoint("127.0.0.1", 9, "AAAA");
    host.hostFingerprint = Bytes(32, tag);
    host.hostAgreementKey = Bytes(65, tag);
    return host;
}

/// Processes events until `done` holds or `timeoutMs` passes.
template <class Predicate>
bool processUntil(Predicate done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // processing a single event. The limit is checked only between rounds, so a slow event handler
    // can overrun it.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        // Returns early when no events are pending, so the 20 ms is the most one round spends on
        // starting new events, not a pause between checks.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file must be there before start(), because the application reads its hosts from this
        // path. The second name holds markup on purpose: the tests expect it to appear letter for
        // letter.
        JSONListFile<KnownHost>(home / "data" / "Kelpo" / "Viewer" / "hosts.json")
            .save({knownHost("Studio", 1), knownHost("<b>Den</b>", 2)});
    }
    void TearDown() override {
        // The application goes first, while its folder still exists. The quit setting belongs to
        // the whole process and one test turns it off, so it is put back here even when that test
        // fails halfway.
        app.reset();
        QApplication::setQuitOnLastWindowClosed(true);
    }

    // The reference returned is valid until the next start() or app.reset(). Whether the
    // application managed to listen is not reported here; a test that needs that answer calls
    // ViewerApplication::start itself.
    ViewerApplication& start(std::optional<std::string> openOnLaunch = std::nullopt, std::vector<std::string> links = {}) {
        app = std::make_unique<ViewerApplication>(options(std::move(openOnLaunch)));
        app->start(links);
        return *app;
    }

    ViewerApplication::Options options(std::optional<std::string> openOnLaunch = std::nullopt) {
        ViewerApplication::Options options;
        // The same folder SetUp writes hosts.json to; if the two paths differed, the application
        // would start without the hosts.
        options.model.supportDirectory = home / "data" / "Kelpo" / "Viewer";
        options.model.hostFolder = home / "data" / "Kelpo" / "Host";
        options.model.deviceName = "Laptop";
        options.model.main = qtMainExecutor();
        // Keeps short the time a presence check may spend on opening a connection to the relay
        // address in knownHost.
        options.model.presenceLimits.relay.open = std::chrono::milliseconds(500);
        options.remoteAccess = {home / "bin" / "kelpo-host", home / "config" / "autostart"};
        // Must be the path the real viewer program works out from `env`, or the second process
        // would not find this instance and would start as a viewer of its own.
        options.socketPath = QString::fromStdString((home / "run" / "kelpo-viewer.socket").string());
        options.openOnLaunch = std::move(openOnLaunch);
        options.censusDelays = {};
        return options;
    }

    // Declared first because `env` is built from its path, and because members are destroyed in
    // reverse order: the folder outlives the application.
    TempFolder home;
    QProcessEnvironment env = programEnvironment(home.path());
    std::unique_ptr<ViewerApplication> app;
};

}  // namespace

TEST_F(ApplicationTest, StartShowsTheComputersWindowWithTheHostsAsPlainText) {
    auto& application = start();
    ComputersWindow* window = application.computersWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Kelpo");
    ASSERT_EQ(window->list()->count(), 2);
    // Finds the row by fingerprint, so the checks do not depend on the order of the list.
    auto name = [&](uint8_t tag) {
        return qobject_cast<HostRow*>(window->list()->itemWidget(window->hostItem(Bytes(32, tag))))->nameLabel();
    };
    EXPECT_EQ(name(1)->text(), "Studio");
    EXPECT_EQ(name(2)->text(), "<b>Den</b>");
    // text() gives back the same string in every format, so only the format shows that the markup
    // is not rendered.
    EXPECT_EQ(name(2)->textFormat(), Qt::PlainText);
    EXPECT_TRUE(application.model()->presenceRunning());
    // isVisibleTo leaves the window's own state out: it tells whether the bar itself is hidden.
    EXPECT_FALSE(window->remoteAccessBar()->isVisibleTo(window));  // no host program installed

    // Closing it stops the presence loop; Ctrl+0 brings it back.
    window->close();
    EXPECT_FALSE(application.model()->presenceRunning());
    application.computersAction()->trigger();
    // The window pointer can be null after a close, so it is tested before it is used.
    ASSERT_TRUE(processUntil([&] { return application.computersWindow() && application.computersWindow()->isVisible(); }));
    EXPECT_TRUE(application.model()->presenceRunning());
    EXPECT_EQ(application.computersAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
}

TEST_F(ApplicationTest, EveryWindowShowsTheProgramsIcon) {
    // The icon is set for the whole process and windows without one of their own fall back to it.
    // Clearing it makes sure the application under test sets it, not an earlier test.
    QApplication::setWindowIcon(QIcon());
    auto& application = start();
    application.computersWindow()->showPairingSheet();
    // Something drawn, at a launcher's size and at a title bar's.
    auto drawn = [](const QIcon& icon, int side) {
        // A null icon gives an empty image, which counts no pixels and so fails. The threshold
        // comes from the requested side: more than 128 opaque pixels at 16, more than 1152 at 48.
        const QImage image = icon.pixmap(side, side).toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) == 255;
        return opaque > side * side / 2;
    };
    for (QWidget* window : std::initializer_list<QWidget*>{application.computersWindow(), application.openRemote(Bytes(32, 1)),
                                                           application.computersWindow()->pairingSheet()}) {
        SCOPED_TRACE(window->metaObject()->className());
        EXPECT_TRUE(drawn(window->windowIcon(), 16));
        EXPECT_TRUE(drawn(window->windowIcon(), 48));
    }
}

TEST_F(ApplicationTest, OneRemoteWindowPerFingerprint) {
    auto& application = start();
    QWidget* first = application.openRemote(Bytes(32, 1));
    // The same pointer comes back, so asking again for an open host makes no second window.
    EXPECT_EQ(application.openRemote(Bytes(32, 1)), first);
    QWidget* second = application.openRemote(Bytes(32, 2));
    EXPECT_NE(second, first);
    EXPECT_EQ(application.remoteWindows().size(), 2u);
    EXPECT_NE(qobject_cast<RemoteWindow*>(second), nullptr);
    EXPECT_TRUE(second->windowTitle().startsWith("<b>Den</b> \u2014 "));
    // A shortcut works in a window only when its action belongs to that window, so Ctrl+0 needs
    // the action in the remote windows too.
    EXPECT_TRUE(first->actions().contains(application.computersAction()));

    // Activating a row opens (here: brings forward) that host's window.
    auto* list = application.computersWindow()->list();
    Q_EMIT list->itemActivated(application.computersWindow()->hostItem(Bytes(32, 1)));
    EXPECT_EQ(application.remoteWindows().size(), 2u);

    first->close();
    // Closing does not take the window out of the map at once. After this wait `first` may point
    // to a deleted window and must not be used.
    ASSERT_TRUE(processUntil([&] { return application.remoteWindows().size() == 1; }));
    Q_EMIT list->itemActivated(application.computersWindow()->hostItem(Bytes(32, 1)));
    EXPECT_EQ(application.remoteWindows().size(), 2u);
    EXPECT_TRUE(application.remoteWindows().at(Bytes(32, 1))->isVisible());
}

TEST_F(ApplicationTest, ClosingTheLastWindowEndsTheProgram) {
    auto& application = start("Studio");
    ASSERT_EQ(application.remoteWindows().size(), 1u);
    const auto logFile = paths::viewerLog();
    std::error_code missing;
    // When the log does not exist yet, file_size sets `missing` and returns a value that is no
    // size, so the search below then starts at 0.
    const auto logged = std::filesystem::file_size(logFile, missing);

    // Runs once exec() is processing events. Closing the windows before that would ask a loop to
    // quit that has not begun, and exec() would then wait until the deadline.
    QTimer::singleShot(0, application.computersWindow(), [&] {
        application.remoteWindows().begin()->second->close();
        application.computersWindow()->close();
    });
    bool timedOut = false;
    QTimer deadline;
    // Without this deadline a program that fails to quit would hang the whole test run. Its exit
    // code 1 makes the exec() check fail, and `timedOut` tells that case from another non-zero
    // exit.
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    deadline.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
    std::string log = stringOf(readFile(logFile));
    // Tests in this process can share the log, so the search starts at its former end: with 1200
    // bytes logged before, it begins at offset 1200 and an earlier test's line cannot match.
    EXPECT_NE(log.find("] viewer quitting\n", missing ? 0 : logged), std::string::npos) << log;
}

TEST_F(ApplicationTest, TheHostNamedOnTheCommandLineOpensWhenTheWindowShows) {
    auto& application = start("Studio");
    // The wish is cleared once the host's window has opened; a name that matches no host stays, as
    // the second half shows.
    EXPECT_EQ(application.openOnLaunch(), std::nullopt);
    ASSERT_EQ(application.remoteWindows().size(), 1u);
    EXPECT_TRUE(application.remoteWindows().contains(Bytes(32, 1)));
    // start() builds the new application before the assignment destroys the old one. The reset
    // keeps the two from existing together, and `application` is dangling from here on.
    app.reset();

    auto& unmatched = start("studio");  // names are compared exactly
    EXPECT_EQ(unmatched.openOnLaunch(), "studio");
    EXPECT_TRUE(unmatched.remoteWindows().empty());
}

TEST_F(ApplicationTest, TheHostWindowOpenedWithTheComputersWindowIsTheOneInFront) {
    auto& application = start("Studio");
    QWidget* studio = application.remoteWindows().at(Bytes(32, 1));
    ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == studio; }));
    // One more round, so that an activation of the computers window still in the queue would be
    // noticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), studio);

    // The same when a later start names the host while the computers window is closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // With quitting on the last close turned off just before, both windows can close without a
    // request to end the program.
    studio->close();
    application.computersWindow()->close();
    ASSERT_TRUE(processUntil([&] { return application.remoteWindows().empty() && !application.computersWindow(); }));
    application.handle({{}, "Studio", false});
    // The earlier pointer belonged to the closed window, so the new one is fetched from the map.
    studio = application.remoteWindows().at(Bytes(32, 1));
    ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == studio; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), studio);
}

TEST_F(ApplicationTest, ASecondStartHandsItsLinkAndHostToTheRunningOne) {
    auto& application = start();
    PairingLink link;
    // Gives 43 times "A" and a final "=" at index 43, which is the length and padding of 32 bytes
    // in Base64.
    link.relay = RelayEndpoint("127.0.0.1", 4433, std::string(44, 'A').replace(43, 1, "="));
    link.hostFingerprint = Bytes(32, 7);
    link.hostAgreementKey = Bytes(65, 4);
    link.code = Bytes(16, 1);
    link.hostName = "Attic";

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(KELPO_VIEWER_PROGRAM, {QString::fromStdString(link.url()), "Studio", "--view-only"});
    // Waits by processing events instead of QProcess::waitForFinished: this process has to answer
    // the second one on the socket, and a blocked loop would leave it without an answer.
    ASSERT_TRUE(processUntil([&] { return second.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(processUntil([&] { return application.model()->pendingLink().has_value(); }));
    EXPECT_EQ(*application.model()->pendingLink(), link);
    ASSERT_TRUE(processUntil([&] { return application.remoteWindows().contains(Bytes(32, 1)); }));
    // "--view-only" came along: the host's window starts with Control off.
    auto* studio = qobject_cast<RemoteWindow*>(application.remoteWindows().at(Bytes(32, 1)));
    ASSERT_NE(studio, nullptr);
    EXPECT_FALSE(studio->controller()->control());

    // A malformed request is dropped; the instance goes on serving.
    SingleInstance::Request request{{"kelpo://pair?broken"}, std::nullopt, false};
    // Delivery succeeds although the link is bad; the refusal appears only in the instance that
    // receives it, as the model's error and the message box.
    ASSERT_TRUE(SingleInstance::forward(QString::fromStdString((home / "run" / "kelpo-viewer.socket").string()), request));
    ASSERT_TRUE(processUntil([&] { return application.model()->linkError().has_value(); }));
    EXPECT_EQ(application.model()->linkError(), "invalid pairing link");
    ASSERT_NE(application.computersWindow()->linkFailure(), nullptr);
    EXPECT_EQ(application.computersWindow()->linkFailure()->informativeText(), "invalid pairing link");
}

TEST_F(ApplicationTest, OfTwoStartsAtOnceTheOneThatListensSecondHandsOverToTheFirst) {
    auto& first = start();
    // The second start found no instance to hand over to, then lost the race to listen.
    auto late = options("Studio");
    late.startViewOnly = true;
    ViewerApplication second(std::move(late));
    // A false result means this instance is not the one to run: its links, host and view-only wish
    // have gone to the first, and it opens no window.
    EXPECT_FALSE(second.start({"kelpo://pair?broken"}));
    EXPECT_EQ(second.computersWindow(), nullptr);
    ASSERT_TRUE(processUntil([&] { return first.remoteWindows().contains(Bytes(32, 1)); }));
    EXPECT_FALSE(qobject_cast<RemoteWindow*>(first.remoteWindows().at(Bytes(32, 1)))->controller()->control());
    // Checked without a wait of its own: it relies on the link having been handled by the time the
    // host's window is there.
    EXPECT_EQ(first.model()->linkError(), "invalid pairing link");
}

// "kelpo-viewer --pair" runs in a process of its own and saves the host to hosts.json; a later start
// that names that host finds it in the running viewer.
TEST_F(ApplicationTest, ALaterStartFindsAHostPairedMeanwhileByAnotherProcess) {
    auto& application = start();
    ASSERT_EQ(application.computersWindow()->list()->count(), 2);
    // Writes the file behind the model's back, as another process would. The running application
    // still holds the two hosts it loaded at its start.
    JSONListFile<KnownHost> hosts(home / "data" / "Kelpo" / "Viewer" / "hosts.json");
    auto list = hosts.load();
    list.insert(list.begin(), knownHost("Attic", 3));
    hosts.save(list);

    // Finds "Attic" only by reading the file again; the count of 3 below shows that the computers
    // window takes the new host in as well.
    application.handle({{}, "Attic", false});
    EXPECT_TRUE(application.remoteWindows().contains(Bytes(32, 3)));
    EXPECT_EQ(application.openOnLaunch(), std::nullopt);
    EXPECT_EQ(application.computersWindow()->list()->count(), 3);
}

TEST_F(ApplicationTest, ALaterStartRestoresTheWindowItShows) {
    auto& application = start("Studio");
    QWidget* computers = application.computersWindow();
    QWidget* studio = application.remoteWindows().at(Bytes(32, 1));
    computers->showMinimized();
    studio->showMinimized();
    ASSERT_TRUE(computers->isMinimized() && studio->isMinimized());

    // A request with neither link nor host is a plain second start, which asks for the computers
    // window.
    application.handle({});
    EXPECT_FALSE(computers->isMinimized());
    EXPECT_TRUE(computers->isVisible());
    EXPECT_TRUE(studio->isMinimized());  // only the window the start asks for

    application.handle({{}, "Studio", false});
    EXPECT_FALSE(studio->isMinimized());
    EXPECT_TRUE(studio->isVisible());
}

TEST_F(ApplicationTest, ALaterStartWithViewOnlyTurnsControlOffInItsHostsOpenWindowButNeverOn) {
    auto& application = start("Studio");
    application.openRemote(Bytes(32, 2));
    auto control = [&](uint8_t tag) {
        return qobject_cast<RemoteWindow*>(application.remoteWindows().at(Bytes(32, tag)))->controller()->control();
    };
    // Both must begin with Control on, or the later checks for "off" would prove nothing.
    ASSERT_TRUE(control(1));
    ASSERT_TRUE(control(2));

    application.handle({{}, "Studio", true});
    EXPECT_FALSE(control(1));
    EXPECT_TRUE(control(2));  // only the window of the host the start names

    // Without "--view-only" a start leaves the switch as it is: it never turns Control on.
    application.handle({{}, "Studio", false});
    EXPECT_FALSE(control(1));
}

TEST(SingleInstanceRequest, EncodesAndRefusesMalformedData) {
    // The two requests cover between them several links and none, and view-only off and on; a
    // field lost in encoding would break the comparison.
    for (const SingleInstance::Request& request : {SingleInstance::Request{{"kelpo://a", "kelpo://b"}, "Studio", false},
                                                    SingleInstance::Request{{}, "Studio", true}}) {
        EXPECT_EQ(SingleInstance::decode(SingleInstance::encode(request)), request);
    }
    // Valid JSON of the wrong shape is refused too: an array at the top, a string in place of the
    // list of links, a number as a link or as the host, and 1 for viewOnly, which is not a
    // boolean.
    for (const char* bad : {"", "[]", R"({"links": "x"})", R"({"links": [1]})", R"({"host": 2})", R"({"viewOnly": 1})"}) {
        EXPECT_EQ(SingleInstance::decode(bad), std::nullopt) << bad;
    }
}

TEST(SingleInstance, ReplacesAStaleSocketButNotALiveOne) {
    TempFolder folder;
    std::vector<SingleInstance::Request> received;
    auto receive = [&](const SingleInstance::Request& request) { received.push_back(request); };

    // A socket file whose instance has gone: connecting is refused, so it is replaced.
    const std::string stale = (folder / "stale.socket").string();
    {
        // bind() creates the socket file and close() leaves it behind. As nothing ever listens on
        // it, a connection is refused just as after a crashed instance.
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // std::string::copy writes no terminator. The zeroed address supplies it, which is why at
        // most the size less one is copied.
        stale.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(descriptor);
    }
    SingleInstance first(receive);
    ASSERT_TRUE(first.listen(QString::fromStdString(stale)));
    using std::filesystem::perms;
    // Only the owner may read and write the socket file, so other users cannot connect to this
    // viewer.
    EXPECT_EQ(std::filesystem::status(stale).permissions(), perms::owner_read | perms::owner_write);

    // A live instance keeps its socket: a second listener gives up, and later starts still reach the first.
    {
        // Its destructor runs at the end of this block. The forward that follows therefore also
        // proves that a listener that gave up does not take the live socket's file away.
        SingleInstance second([](const SingleInstance::Request&) { ADD_FAILURE() << "the second instance was reached"; });
        EXPECT_FALSE(second.listen(QString::fromStdString(stale)));
    }
    ASSERT_TRUE(SingleInstance::forward(QString::fromStdString(stale), {{}, "Studio", false}));
    // The request is handed to `receive` while events are processed, so it cannot be expected
    // right after forward() returns.
    ASSERT_TRUE(processUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.back().host, "Studio");
}

TEST(WindowDiagnostics, WindowAndCensusLines) {
    std::vector<std::string> lines;
    // The callback writes to `lines`, which is declared first and so outlives the diagnostics.
    WindowDiagnostics diagnostics([&](const std::string& line) { lines.push_back(line); });
    QWidget window;
    window.setWindowTitle("Remote \"A\"");
    window.setGeometry(10, 20, 300, 200);
    window.show();
    ASSERT_TRUE(processUntil([&] { return window.isVisible(); }));
    std::string line = WindowDiagnostics::windowLine(window, "moved");
    EXPECT_TRUE(line.starts_with("window \"Remote \"A\"\" moved: visible=true onActiveSpace=true frame={{")) << line;
    // The expected text is built from the actual frame, since a window manager may move the window
    // or add borders. A frame at 10, 20 of 300 by 200 gives "{{10, 20}, {300, 200}} alpha=1.0
    // level=0".
    QRect frame = window.frameGeometry();
    EXPECT_TRUE(line.ends_with("{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" +
                               std::to_string(frame.width()) + ", " + std::to_string(frame.height()) +
                               "}} alpha=1.0 level=0"))
        << line;

    // Never shown, yet it has to be in the census: a widget without a parent is a top-level window
    // from its creation.
    QWidget hidden;
    hidden.setWindowTitle("Hidden");
    std::string census = WindowDiagnostics::censusLine(5.0);
    EXPECT_TRUE(census.starts_with("after 5.0s: ")) << census;
    EXPECT_NE(census.find("\"Hidden\" visible=false onActiveSpace=false frame="), std::string::npos) << census;

    // A window-modal dialog is the window's sheet.
    lines.clear();
    // Showing and hiding the dialog must each write a line at once, as no events are processed by
    // hand before the checks.
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    sheet.hide();
    auto has = [&](const std::string& text) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(text); });
    };
    EXPECT_TRUE(has("window \"Remote \"A\"\" sheet begins: "));
    EXPECT_TRUE(has("window \"Remote \"A\"\" sheet ended: "));
    // One decimal is kept for whole numbers too, so 2.0 does not shrink to "2".
    EXPECT_EQ(WindowDiagnostics::decimal(0.5), "0.5");
    EXPECT_EQ(WindowDiagnostics::decimal(2.0), "2.0");
}

TEST(RemoteAccessBarView, HiddenWithoutTheHostProgramAndErrorsArePlainText) {
    kelpo::test::TempFolder folder;
    std::filesystem::create_directories(folder / "bin");
    // /bin/true does nothing and exits with 0, so it can take the host program's place without any
    // effect if it is run.
    std::filesystem::copy_file("/bin/true", folder / "bin" / "kelpo-host");
    RemoteAccess access({folder / "bin" / "kelpo-host", folder / "autostart"});
    QWidget parent;
    // Created after its parent and so destroyed before it. In the other order the parent would
    // delete this stack object as its child.
    RemoteAccessBar bar(access, &parent);
    // A child is visible only when its parent is, so the parent is shown before the bar is
    // checked.
    parent.show();
    EXPECT_TRUE(bar.isVisible());
    EXPECT_FALSE(bar.toggle()->isChecked());
    EXPECT_EQ(bar.captionLabel()->text(), "Let your other devices see and control this computer.");
    EXPECT_EQ(bar.toggle()->text(), "Allow remote access to this computer");

    bar.toggle()->click();
    EXPECT_EQ(access.status(), RemoteAccess::Status::enabled);
    EXPECT_TRUE(bar.toggle()->isChecked());
    EXPECT_EQ(bar.captionLabel()->text(), "Kelpo Host is on: find it in the menu bar.");
    EXPECT_FALSE(bar.errorLabel()->isVisible());

    // A failed switch shows its text, as text.
    std::filesystem::remove(folder / "autostart" / RemoteAccess::entryName);
    // Puts a folder that is not empty where the entry file was, which a plain remove cannot
    // delete, so switching off has to fail. The slash in "</b>" splits the name, giving two nested
    // folders, "<b>x<" and "b>".
    std::filesystem::create_directories(folder / "autostart" / RemoteAccess::entryName / "<b>x</b>");
    // Called on `access` and not through the toggle: the bar has to show errors of a change it did
    // not start.
    access.set(false);
    EXPECT_TRUE(bar.errorLabel()->isVisible());
    EXPECT_EQ(bar.errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(RemoteAccessBar::caption(2), "Allow Kelpo in System Settings \u2192 Login Items.");

    std::filesystem::remove(folder / "bin" / "kelpo-host");
    // A new object on the same paths, now without the program, so the bar is tested as it is first
    // built and not as it reacts to a removal.
    RemoteAccess missing({folder / "bin" / "kelpo-host", folder / "autostart"});
    RemoteAccessBar hidden(missing, &parent);
    EXPECT_FALSE(hidden.isVisible());
}
