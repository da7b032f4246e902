#pragma once
// The computers window: this computer's own host, the known hosts with their presence, and the
// account's computers not set up here; a toolbar to connect, pair with a link and open the account;
// the pairing and account sheets, the confirmation of a link the desktop opened, and the remote-access
// bar. It renders the viewer and account models and calls their operations. Shown, it starts the
// presence loop and tries the host named on the command line; closed, it stops the loop.

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "core/account/AccountRecords.hpp"
#include "core/platform/Bytes.hpp"
#include "core/trust/PairingLink.hpp"
#include "viewer/computers/AccountSheet.hpp"
#include "viewer/computers/IncomingRequestSheet.hpp"
#include "viewer/computers/OutgoingRequestSheet.hpp"
#include "viewer/computers/PairingSheet.hpp"

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace kelpo {
class AccountModel;
}

namespace kelpo::viewer {

class AccessRequests;
class OwnerAuthentication;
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
        /// Asked before this device approves another one; unset: the desktop's own means.
        std::shared_ptr<OwnerAuthentication> authentication;
    };

    ComputersWindow(std::shared_ptr<ViewerModel> model, RemoteAccess& access, Actions actions, QWidget* parent = nullptr);
    ~ComputersWindow() override;

    // Parts, for tests and screenshots.
    QListWidget* list() const { return list_; }
    /// The list row of a known host; null when it has none.
    QListWidgetItem* hostItem(ByteView fingerprint) const;
    QWidget* emptyState() const { return empty_; }
    QLabel* emptyDescription() const { return emptyDescription_; }
    QPushButton* emptySignInButton() const { return emptySignIn_; }
    QPushButton* emptyPairingButton() const { return emptyPairing_; }
    QAction* connectAction() const { return connect_; }
    QAction* pairingAction() const { return pairing_; }
    QAction* accountAction() const { return account_; }
    /// The line that reports a host list that could not be saved.
    QLabel* message() const { return message_; }
    RemoteAccessBar* remoteAccessBar() const { return bar_; }
    PairingSheet* pairingSheet() const { return pairingSheet_.data(); }
    AccountSheet* accountSheet() const { return accountSheet_.data(); }
    OutgoingRequestSheet* outgoingSheet() const { return outgoingSheet_.data(); }
    IncomingRequestSheet* incomingSheet() const { return incomingSheet_.data(); }
    QMessageBox* linkConfirmation() const { return confirmation_.data(); }
    QMessageBox* linkFailure() const { return failure_.data(); }

    /// The selected host's fingerprint, if any.
    std::optional<Bytes> selection() const;
    void select(std::optional<Bytes> fingerprint);

    // Actions.
    /// The toolbar's "Connect": opens the selected host's window whatever its presence.
    void connectSelection();
    /// The double-click on a host row: brings forward an open session; asks the account for access to a
    /// host that no longer lets this device in and that the account lists; otherwise opens the window.
    void primaryAction(ByteView fingerprint);
    /// The context menu of a host row, built for the host as things stand.
    std::unique_ptr<QMenu> contextMenu(ByteView fingerprint);
    void showPairingSheet();
    void showAccountSheet();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void render();
    void renderList();
    void renderLinkAlerts();
    /// Shown and exposed: the desktop has placed the window.
    bool onScreen() const;
    /// Tells each host row whether it is on the selection.
    void markSelectedRows();
    /// Starts a new access request for an account computer; its sheet shows through presentRequestSheets.
    void requestAccess(AccountComputer computer);
    /// Presents the outgoing- and incoming-request sheets while the account holds such a request; each
    /// sheet closes itself when its flow ends. Called on every change of the account model.
    void presentRequestSheets();

    std::shared_ptr<ViewerModel> model_;
    std::shared_ptr<AccountModel> accountModel_;
    Actions actions_;
    size_t observer_ = 0;
    size_t accountObserver_ = 0;
    QAction* connect_ = nullptr;
    QAction* pairing_ = nullptr;
    QAction* account_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyDescription_ = nullptr;
    QPushButton* emptySignIn_ = nullptr;
    QPushButton* emptyPairing_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* message_ = nullptr;
    RemoteAccessBar* bar_ = nullptr;
    std::optional<Bytes> selection_;
    QPointer<PairingSheet> pairingSheet_;
    QPointer<AccountSheet> accountSheet_;
    std::shared_ptr<AccessRequests> requests_;
    QPointer<OutgoingRequestSheet> outgoingSheet_;
    QPointer<IncomingRequestSheet> incomingSheet_;
    QPointer<QMessageBox> confirmation_;
    std::optional<PairingLink> confirming_;
    QPointer<QMessageBox> failure_;
    bool watching_ = false;
    bool exposed_ = false;
};

}  // namespace kelpo::viewer
