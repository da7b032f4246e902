#pragma once
// The computers window as it stands for now: the known hosts by name (a double-click opens a host's
// window), the model's errors, and the remote-access bar. Shown, it starts the presence loop and tries
// the host named on the command line; closed, it stops the loop.

#include <QMainWindow>
#include <functional>
#include <memory>

#include "core/platform/Bytes.hpp"

class QLabel;
class QListWidget;

namespace kelpo::viewer {

class RemoteAccess;
class RemoteAccessBar;
class ViewerModel;

class ComputersWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Actions {
        /// Opens (or brings forward) the window of a host.
        std::function<void(const Bytes&)> openHost;
        /// Called each time the window is shown, after the presence loop starts.
        std::function<void()> shown;
    };

    ComputersWindow(std::shared_ptr<ViewerModel> model, RemoteAccess& access, Actions actions, QWidget* parent = nullptr);
    ~ComputersWindow() override;

    QListWidget* list() const { return list_; }
    QLabel* message() const { return message_; }
    RemoteAccessBar* remoteAccessBar() const { return bar_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void render();

    std::shared_ptr<ViewerModel> model_;
    Actions actions_;
    size_t observer_ = 0;
    QListWidget* list_ = nullptr;
    QLabel* message_ = nullptr;
    RemoteAccessBar* bar_ = nullptr;
};

}  // namespace kelpo::viewer
