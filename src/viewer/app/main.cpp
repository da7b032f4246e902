// kelpo-viewer: the command line's jobs (usage, remote access, pairing), else the windowed application.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/connection/Identity.hpp"
#include "core/platform/DeviceName.hpp"
#include "core/platform/Memory.hpp"
#include "core/platform/Paths.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "viewer/app/CommandLine.hpp"
#include "viewer/app/Quit.hpp"
#include "viewer/app/RemoteWindowFactory.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/common/RemoteAccess.hpp"
#include "viewer/app/SingleInstance.hpp"
#include "viewer/app/ViewerApplication.hpp"
#include "viewer/common/ViewerLog.hpp"

using namespace kelpo;
using namespace kelpo::viewer;

namespace {

// Carries a signal into the event loop: the handler writes to the second end and a notifier
// watches the first. Both stay -1 until the pipe is made.
int quitPipe[2] = {-1, -1};

/// SIGTERM, SIGINT and SIGHUP end the application's event loop, so it quits as from its menu.
void requestQuit(int) {
    // A signal handler may call only async-signal-safe functions, which write is and Qt's quit is
    // not. If the pipe is full the byte is lost without harm, as the bytes already in it wake the
    // notifier.
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(quitPipe[1], &byte, 1);
}

// Returns the status it was given, so a job can print its outcome and end with its exit code in
// one statement.
int printLine(const std::string& line, int status) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return status;
}

RemoteAccess::Options remoteAccessOptions() { return {hostProgramBeside(ownExecutable()), paths::autostart()}; }

int switchRemoteAccess(bool on) {
    RemoteAccess access(remoteAccessOptions());
    access.set(on);
    // Status and error are read after set(), so the line tells the outcome of the switch; an error
    // makes the exit code 1.
    return printLine(remoteAccessLine(static_cast<int>(access.status()), access.error()), access.error() ? 1 : 0);
}

// Runs without a window or event loop. A failure to load or create the identity and a failure of
// the pairing itself end alike, with one line on standard output and exit code 1.
int pairAndExit(const CommandLine& line) {
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        identity = DeviceIdentity::loadOrCreate(paths::viewerData());
    } catch (const std::exception& error) {
        return printLine(std::string("pairing failed: ") + error.what(), 1);
    }
    try {
        JSONListFile<KnownHost> hosts(paths::viewerData() / "hosts.json");
        KnownHost host = ViewerPairing::pair(line.link, line.deviceName, *identity, hosts);
        return printLine(pairedLine(host.name), 0);
    } catch (const std::exception& error) {
        return printLine(std::string("pairing failed: ") + error.what(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    memory::limitArenas(heapArenas);
    // Writing to a socket or pipe whose reader has left then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Skips the program's name; with an argc of 0 both ends of the range are equal and the list is
    // empty.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string computer = computerName();
    CommandLine line = CommandLine::parse(words, computer);
    // The command line jobs return before QApplication is constructed, so they work without a
    // display.
    switch (line.action) {
        case CommandLine::Action::help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case CommandLine::Action::remoteAccess:
            return switchRemoteAccess(line.remoteAccessOn);
        case CommandLine::Action::pair:
            return pairAndExit(line);
        case CommandLine::Action::run:
            break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelpo-viewer"));
    QApplication::setDesktopFileName(QStringLiteral("kelpo-viewer"));
    QString socketPath = SingleInstance::defaultSocketPath();
    // Asks a running instance first, before the log sink and the model are set up. With no answer,
    // or an empty path, this start goes on to become the instance itself; start() forwards once
    // more in case another began listening meanwhile.
    if (SingleInstance::forward(socketPath, {line.links, line.openOnLaunch, line.startViewOnly})) return 0;

    installLogSink();
    std::unique_ptr<QSocketNotifier> quitNotifier;
    // The handlers are installed only once the pipe and its notifier exist, so they have somewhere
    // to write. If the pipe cannot be made, the signals keep the handling they had. O_NONBLOCK
    // keeps the handler from ever blocking on a full pipe.
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        quitNotifier = std::make_unique<QSocketNotifier>(quitPipe[0], QSocketNotifier::Read);
        QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
        struct sigaction action {};
        action.sa_handler = requestQuit;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }
    ViewerApplication::Options options;
    options.model.supportDirectory = paths::viewerData();
    options.model.hostFolder = paths::hostData();
    options.model.deviceName = computer;  // "--name" is the pairing job's alone
    options.model.main = qtMainExecutor();
    options.remoteAccess = remoteAccessOptions();
    options.socketPath = socketPath;
    options.openOnLaunch = line.openOnLaunch;
    options.startViewOnly = line.startViewOnly;
    // Held by pointer so that it can be destroyed at a chosen moment after the event loop ends,
    // while the QApplication its windows need still exists.
    auto application = std::make_unique<ViewerApplication>(std::move(options));
    // False means that another instance took over this start's request, so there is no event loop
    // to run.
    if (!application->start(line.links)) return 0;
    const int status = app.exec();
    // The windows end first, then sessions still running, so no session or sound thread is inside
    // OpenSSL or Qt while exit handlers run; a thread still running after the wait ends with the
    // process, which then runs no exit handler.
    return finishQuit(endWindowsAndWait([&application] { application.reset(); }, std::chrono::seconds(3)), status);
}
