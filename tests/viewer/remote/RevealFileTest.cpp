// Revealing a received file where a session bus runs but no file manager is installed: the desktop's
// opener (the real xdg-open) fails, and the program's standard error gets one line for it.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/app/ProgramRun.hpp"
#include "viewer/remote/RevealFile.hpp"

using namespace kelpo;

namespace {

/// A session bus of the test's own (dbus-daemon) with no service files, so nothing on it can be
/// started to answer for a file manager.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::filesystem::path& folder) {
        const std::filesystem::path config = folder / "session.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_.start("dbus-daemon", {"--nofork", "--print-address=1",
                                      "--config-file=" + QString::fromStdString(config.string())});
        while (daemon_.waitForReadyRead(10000) && !daemon_.canReadLine()) {
        }
        address_ = daemon_.readLine().trimmed().toStdString();
    }
    ~PrivateSessionBus() {
        daemon_.terminate();
        daemon_.waitForFinished(10000);
    }
    const std::string& address() const { return address_; }

private:
    QProcess daemon_;
    std::string address_;
};

/// Sends this process's standard error (descriptor 2) into a pipe until `restore`, and reads it.
class CapturedError {
public:
    CapturedError() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = ends[0];
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
    }
    ~CapturedError() {
        restore();
        ::close(read_);
    }
    /// Gives descriptor 2 back; what still holds the pipe (a child that inherited it) keeps it open.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    /// Reads what arrives, running the event loop, until `done` holds or the deadline passes; at the
    /// pipe's end (every writer gone) it stops. Returns whether `done` held.
    template <class Done>
    bool readUntil(Done done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (ended_ || std::chrono::steady_clock::now() > deadline) return false;
            pollfd ready{read_, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) {
                char buffer[4096];
                ssize_t got = ::read(read_, buffer, sizeof buffer);
                if (got > 0) text.append(buffer, static_cast<size_t>(got));
                else if (got == 0) ended_ = true;
            }
            QCoreApplication::processEvents();
        }
        return true;
    }
    bool ended() const { return ended_; }

    std::string text;

private:
    int read_ = -1;
    int saved_ = -1;
    bool ended_ = false;
};

}  // namespace

TEST(RevealFile, WithoutAFileManagerTheOpenersFailureIsOneLineOfTheProgramsError) {
    const std::string name = std::string("RevealFile.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (QGuiApplication::platformName() == "offscreen") {
        // The desktop opens a folder only on a display platform: the test runs again in a program of its
        // own on a virtual display, with a session bus of its own and no applications known.
        kelpo::test::TempFolder home;
        std::filesystem::create_directories(home / "bus");
        std::filesystem::create_directories(home / "applications");
        PrivateSessionBus bus(home / "bus");
        ASSERT_FALSE(bus.address().empty());
        QProcessEnvironment env = kelpo::test::programEnvironment(home.path());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
        env.insert("XDG_DATA_DIRS", QString::fromStdString((home / "applications").string()));
        const auto run = kelpo::test::runProgram(
            {"-a", "-s", "-screen 0 640x480x24", QCoreApplication::applicationFilePath().toStdString(),
             "--gtest_filter=" + name},
            env, "xvfb-run", 120000);
        EXPECT_TRUE(run.status == 0 && run.out.find("[  PASSED  ] 1 test") != std::string::npos)
            << run.out << run.err;
        return;
    }
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    kelpo::test::TempFolder folder;
    kelpo::test::writeFile(folder / "report.pdf", Bytes{1});

    CapturedError error;
    viewer::revealFile(folder / "report.pdf");
    const bool reported = error.readUntil([&] { return error.text.find('\n') != std::string::npos; },
                                          std::chrono::seconds(30));
    ASSERT_TRUE(reported) << error.text;
    // Every writer that inherited the pipe ends before its end is read.
    error.restore();
    error.readUntil([] { return false; }, std::chrono::seconds(30));
    ASSERT_TRUE(error.ended());
    EXPECT_EQ(std::count(error.text.begin(), error.text.end(), '\n'), 1) << error.text;
    EXPECT_NE(error.text.find(folder.path().string()), std::string::npos) << error.text;
}
