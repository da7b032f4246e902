#pragma once
// The windowed application: the computers window, one window per host fingerprint, the "Computers"
// command (Ctrl+0), links routed to the model (from the command line and from later starts), window
// diagnostics in the log. It ends when its last window closes. Main thread only.

#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/Bytes.hpp"
#include "viewer/common/RemoteAccess.hpp"
#include "viewer/app/SingleInstance.hpp"
#include "viewer/common/ViewerModel.hpp"

class QAction;
class QWidget;

namespace kelpo::viewer {

class ComputersWindow;

class ViewerApplication : public QObject {
    Q_OBJECT
public:
    struct Options {
        ViewerModel::Options model;
        RemoteAccess::Options remoteAccess;
        /// Where this instance listens for later starts (SingleInstance::defaultSocketPath()); empty: nowhere.
        QString socketPath;
        /// The command line's bare word: the host to open once the computers window shows it.
        std::optional<std::string> openOnLaunch;
        bool startViewOnly = false;
        /// Delays of the window censuses, in seconds.
        QList<double> censusDelays = {0.5, 2.0, 5.0};
    };

    explicit ViewerApplication(Options options, QObject* parent = nullptr);
    ~ViewerApplication() override;

    /// Launch: listens for later starts, gives every window the program's icon, logs the start, watches
    /// windows, schedules the censuses, shows the computers window, then hands `links` to the model.
    /// False, with nothing shown, when another instance serves the socket: this start's links, host and
    /// "--view-only" went to it.
    bool start(const std::vector<std::string>& links = {});

    /// Shows the computers window (built on first use) and brings it forward, restored if minimized.
    void showComputers();
    /// Opens the window of a host, or brings forward (restored if minimized) the one it already has.
    QWidget* openRemote(const Bytes& fingerprint);
    /// A request of a later start: its links go to the model, its "--view-only" holds for every host
    /// window opened from then on and turns Control off in its host's open window, then its host (or
    /// the computers window) shows.
    void handle(const SingleInstance::Request& request);

    const std::shared_ptr<ViewerModel>& model() const { return model_; }
    RemoteAccess& remoteAccess() { return remoteAccess_; }
    ComputersWindow* computersWindow() const;
    /// The open host windows by fingerprint.
    std::map<Bytes, QWidget*> remoteWindows() const;
    QAction* computersAction() const { return computersAction_; }
    const std::optional<std::string>& openOnLaunch() const { return openOnLaunch_; }

private:
    /// Opens the window of the host named for opening, if the model has a host of that name.
    void tryOpenOnLaunch();
    /// The first host of the model with `name`.
    std::optional<Bytes> hostNamed(const std::string& name) const;

    Options options_;
    std::shared_ptr<ViewerModel> model_;
    RemoteAccess remoteAccess_;
    std::optional<std::string> openOnLaunch_;
    QAction* computersAction_ = nullptr;
    QPointer<ComputersWindow> computers_;
    std::map<Bytes, QPointer<QWidget>> remotes_;
    /// The host window opened while the computers window was being shown: it goes in front after.
    QPointer<QWidget> openedOnShow_;
};

}  // namespace kelpo::viewer
