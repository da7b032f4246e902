#include "viewer/app/ViewerApplication.hpp"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QWidget>

#include <utility>

#include "viewer/app/AppIcon.hpp"
#include "viewer/computers/ComputersWindow.hpp"
#include "viewer/app/RemoteWindowFactory.hpp"
#include "viewer/common/ViewerLog.hpp"
#include "viewer/app/WindowDiagnostics.hpp"

namespace kelpo::viewer {
namespace {

/// Shows `window` restored from minimized, raised and active.
void bringForward(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

ViewerApplication::ViewerApplication(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      model_(ViewerModel::make(options_.model)),
      remoteAccess_(options_.remoteAccess),
      openOnLaunch_(options_.openOnLaunch) {
    computersAction_ = new QAction(QStringLiteral("Computers"), this);
    computersAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    computersAction_->setShortcutContext(Qt::ApplicationShortcut);
    connect(computersAction_, &QAction::triggered, this, [this] { showComputers(); });
}

ViewerApplication::~ViewerApplication() {
    delete computers_.data();
    for (auto& [fingerprint, window] : remotes_) delete window.data();
}

bool ViewerApplication::start(const std::vector<std::string>& links) {
    auto* instance = new SingleInstance([this](const SingleInstance::Request& request) { handle(request); }, this);
    if (!options_.socketPath.isEmpty() && !instance->listen(options_.socketPath)) {
        // Another instance may have started listening since this start looked for one: it takes over.
        if (SingleInstance::forward(options_.socketPath, {links, options_.openOnLaunch, options_.startViewOnly})) {
            delete instance;
            return false;
        }
        log("not listening for later starts at " + options_.socketPath.toStdString());
    }
    // No dock can reopen a windowless program here: it ends with its last window, and a later start
    // is the reopen.
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::setWindowIcon(applicationIcon());
    log("viewer started (pid " + std::to_string(::getpid()) + ")");
    auto* diagnostics = new WindowDiagnostics([](const std::string& line) { log(line); }, this);
    diagnostics->scheduleCensuses(options_.censusDelays);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { log("viewer quitting"); });
    showComputers();
    for (const auto& link : links) model_->receivedLink(link);
    return true;
}

void ViewerApplication::showComputers() {
    if (!computers_) {
        ComputersWindow::Actions actions;
        actions.openHost = [this](const Bytes& fingerprint) { openRemote(fingerprint); };
        actions.shown = [this] { tryOpenOnLaunch(); };
        computers_ = new ComputersWindow(model_, remoteAccess_, std::move(actions));
        computers_->setAttribute(Qt::WA_DeleteOnClose);
        auto* menu = computers_->menuBar()->addMenu(QStringLiteral("Window"));
        menu->addAction(computersAction_);
        menu->addSeparator();
        QAction* quit = menu->addAction(QStringLiteral("Quit"));
        quit->setShortcut(QKeySequence::Quit);
        connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    }
    // Showing it may open the host named for opening: that window is then the one in front, and this
    // one is neither raised nor activated after it.
    openedOnShow_ = nullptr;
    computers_->setWindowState(computers_->windowState() & ~Qt::WindowMinimized);
    computers_->show();
    QWidget* opened = std::exchange(openedOnShow_, nullptr).data();
    bringForward(opened ? opened : computers_.data());
}

std::optional<Bytes> ViewerApplication::hostNamed(const std::string& name) const {
    for (const auto& host : model_->hosts()) {
        if (host.name == name) return host.hostFingerprint;
    }
    return std::nullopt;
}

void ViewerApplication::tryOpenOnLaunch() {
    if (!openOnLaunch_) return;
    if (std::optional<Bytes> fingerprint = hostNamed(*openOnLaunch_)) {
        openOnLaunch_.reset();
        openedOnShow_ = openRemote(*fingerprint);
    }
}

QWidget* ViewerApplication::openRemote(const Bytes& fingerprint) {
    QPointer<QWidget>& slot = remotes_[fingerprint];
    if (!slot) {
        slot = makeRemoteWindow(RemoteWindowSetup{fingerprint, options_.startViewOnly, model_});
        slot->addAction(computersAction_);
    }
    bringForward(slot);
    return slot.data();
}

ComputersWindow* ViewerApplication::computersWindow() const { return computers_.data(); }

std::map<Bytes, QWidget*> ViewerApplication::remoteWindows() const {
    std::map<Bytes, QWidget*> open;
    for (const auto& [fingerprint, window] : remotes_) {
        if (window) open.emplace(fingerprint, window.data());
    }
    return open;
}

void ViewerApplication::handle(const SingleInstance::Request& request) {
    bool visible = false;
    for (QWidget* window : QApplication::topLevelWidgets()) visible = visible || (window->isWindow() && window->isVisible());
    log(std::string("dock click, visible windows: ") + (visible ? "true" : "false"));
    // A host paired meanwhile by "kelpo-viewer --pair" (a process of its own) is found by name.
    model_->reloadHosts();
    for (const auto& link : request.links) model_->receivedLink(link);
    // A later start's "--view-only" holds from now on, as it would have for a first start, and the
    // window its host already has goes view-only too.
    if (request.viewOnly) {
        options_.startViewOnly = true;
        if (std::optional<Bytes> fingerprint = request.host ? hostNamed(*request.host) : std::nullopt) {
            if (auto open = remotes_.find(*fingerprint); open != remotes_.end() && open->second) {
                turnControlOff(open->second);
            }
        }
    }
    if (request.host) openOnLaunch_ = request.host;
    showComputers();
    tryOpenOnLaunch();
}

}  // namespace kelpo::viewer
