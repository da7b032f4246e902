#pragma once
// The window of one paired host: the host's screen with the status panels, the added-devices banner
// and the transfer line over it, the toolbar (Control, Send File…, Files, Sound, Clipboard), the remote
// files and connection-PIN sheets, and files dropped on the picture. It starts the session when first
// shown and stops it when closed, through its RemoteController.

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "core/trust/KnownHost.hpp"
#include "viewer/remote/RemoteController.hpp"

class QAction;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace kelpo::viewer {

class PINPromptSheet;
class RemoteFilesView;
class VideoView;

class RemoteWindow final : public QMainWindow {
    Q_OBJECT
public:
    /// What the window needs of the app-wide model.
    struct Model {
        /// The known host with this fingerprint, looked up again on every refresh.
        std::function<std::optional<KnownHost>(const Bytes& fingerprint)> host;
        /// The device identity (cached, else loaded or created); throws when it cannot be had.
        std::function<std::shared_ptr<const DeviceIdentity>()> identity;
        /// Sets or removes the host's entry in the registry of open sessions.
        std::function<void(const Bytes& fingerprint, std::optional<SessionActivity>)> setSessionActivity;
        /// The host's first connection PIN was accepted.
        std::function<void(const Bytes& fingerprint)> confirmEmailPIN;
    };

    /// The program's window for the host with `fingerprint`; `startViewOnly` starts it with Control off.
    RemoteWindow(Bytes fingerprint, Model model, bool startViewOnly, QWidget* parent = nullptr);
    /// The same with the controller's environment given (tests); its registry and PIN closures are
    /// taken from `model`.
    RemoteWindow(Bytes fingerprint, Model model, bool startViewOnly, RemoteController::Environment environment,
                 QWidget* parent = nullptr);
    /// Stops the session.
    ~RemoteWindow() override;

    /// The program's controller environment: Qt event loop, ViewerSession, system clipboard, sound
    /// sink, "sound" setting, XDG folders and file manager. Without a file chooser of its own, a window
    /// uses chooseFiles with itself as the parent and its own folder, the home folder at first.
    static RemoteController::Environment programEnvironment();
    /// Lets the user choose files to send in a dialog modal to `parent` that opens in `folder`; empty when
    /// cancelled. After a choice, `folder` is the folder of the first file chosen (typed paths included).
    static std::vector<std::filesystem::path> chooseFiles(QWidget* parent, QString& folder);

    /// Looks the host up again (call when the model's hosts change): a forgotten host shows the
    /// not-paired text, its sheets close and its session stops; a host paired again shows its content
    /// and starts a session.
    void refresh();

    const std::shared_ptr<RemoteController>& controller() const { return controller_; }
    VideoView* videoView() const { return video_; }
    /// The PIN sheet while shown, else null.
    PINPromptSheet* pinSheet() const;
    RemoteFilesView* filesSheet() const;
    void showFiles();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void render();
    void renderPINSheet();
    void closeSheets();
    /// The host's content is shown: Control as the window started, and a session.
    void appear();
    void connectSession(const KnownHost& host);
    void dropped(const QList<QUrl>& urls, QPointF point, QSizeF size);

    const Bytes fingerprint_;
    Model model_;
    const bool startViewOnly_;
    std::shared_ptr<RemoteController> controller_;
    std::optional<KnownHost> host_;
    bool appeared_ = false;
    bool rendering_ = false;

    QStackedWidget* pages_ = nullptr;
    VideoView* video_ = nullptr;
    QFrame* panel_ = nullptr;
    QLabel* panelIcon_ = nullptr;
    QLabel* panelTitle_ = nullptr;
    QLabel* panelText_ = nullptr;
    QPushButton* panelButton_ = nullptr;
    QFrame* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QLabel* transfer_ = nullptr;
    QAction* control_ = nullptr;
    QAction* sound_ = nullptr;
    QAction* clipboard_ = nullptr;
    QAction* sendFile_ = nullptr;
    QAction* files_ = nullptr;
    QPointer<PINPromptSheet> pinSheet_;
    std::optional<std::string> pinSheetProblem_;
    QPointer<RemoteFilesView> filesSheet_;
    std::shared_ptr<QString> sendFolder_;  // where the Send File chooser opens
};

}  // namespace kelpo::viewer
