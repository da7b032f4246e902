/*
 * Shows the known hosts and the account's unpaired computers in one list and opens sheets and
 * alerts over it. Observers on the viewer model and the account model both call render(), which
 * derives the whole display from the models; an account change may then open a request sheet as
 * well. User actions go to the models or to the callbacks in `actions_`, and their effects come
 * back through the observers. Link alerts wait until the window is exposed and request sheets
 * until it is visible, so showEvent() tries both again.
 */
#include "viewer/computers/ComputersWindow.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>
#include <set>
#include <vector>

#include "core/account/AccountModel.hpp"
#include "viewer/common/ViewerLog.hpp"
#include "viewer/common/ViewerModel.hpp"
#include "viewer/computers/AccountSheet.hpp"
#include "viewer/computers/AccessRequests.hpp"
#include "viewer/computers/ComputersIcons.hpp"
#include "viewer/computers/HostRows.hpp"
#include "viewer/computers/OwnerAuthentication.hpp"
#include "viewer/computers/PairingSheet.hpp"
#include "viewer/computers/RemoteAccessBar.hpp"
#include "viewer/computers/SheetParts.hpp"

namespace kelpo::viewer {
namespace {

// Empty on every line except a host's, which is how the activation and context menu handlers tell
// host rows from the others.
constexpr int fingerprintRole = Qt::UserRole;
/// What a list line stands for: a header's text, this computer's row, a host or an account computer.
constexpr int keyRole = Qt::UserRole + 1;

QByteArray toQt(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes fromQt(const QByteArray& bytes) { return Bytes(bytes.begin(), bytes.end()); }

/// A name in a menu or button text, shown as it stands: an "&" in it marks no mnemonic.
QString literalInMenu(const std::string& name) {
    // "R&D" becomes "R&&D", which Qt displays as "R&D".
    return QString::fromStdString(name).replace(u'&', QStringLiteral("&&"));
}

/// Sets the plain-text format on a message box's labels: they show texts from other devices.
void plainTexts(QMessageBox* box) {
    // The loop is there for the informative text, which has a label of its own. That label exists
    // only once such a text has been set, so this must run after setInformativeText().
    box->setTextFormat(Qt::PlainText);
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

/// Paints a list line with its selection alone: no focus frame or hover tint, which some styles draw
/// like a selection, so only the selected row looks selected.
class RowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The option arrives const, so the flags are cleared on a copy. The selected state stays
        // in it and is painted as usual.
        QStyleOptionViewItem plain(option);
        plain.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
        QStyledItemDelegate::paint(painter, plain, index);
    }
};

/// Opens `sheet` window-modal and keeps it in `slot` until it finishes; it is deleted on close.
template <class Sheet>
void present(QPointer<Sheet>& slot, Sheet* sheet) {
    // `slot` is captured by reference below, so it has to be a variable that outlives the sheet,
    // such as a window member. It is cleared when the sheet finishes because deletion follows
    // later; until then the pointer would still name a closed sheet and keep a new one from
    // opening.
    slot = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(sheet, &QDialog::finished, sheet, [&slot] { slot = nullptr; });
    sheet->open();
}

}  // namespace

// The account model is read through `model_`, since the parameter has been moved from by then.
// This relies on `model_` being declared before `accountModel_`.
ComputersWindow::ComputersWindow(std::shared_ptr<ViewerModel> model, RemoteAccess& access, Actions actions, QWidget* parent)
    : QMainWindow(parent), model_(std::move(model)), accountModel_(model_->account()), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Kelpo"));
    resize(440, 380);

    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    connect_ = toolbar->addAction(computersIcon("play.rectangle"), QStringLiteral("Connect"));
    pairing_ = toolbar->addAction(computersIcon("plus"), QStringLiteral("Add with a pairing link"));
    pairing_->setToolTip(QStringLiteral("Add a computer with a pairing link"));
    account_ = toolbar->addAction(computersIcon("person.crop.circle"), QStringLiteral("Account"));
    connect(connect_, &QAction::triggered, this, [this] { connectSelection(); });
    connect(pairing_, &QAction::triggered, this, [this] { showPairingSheet(); });
    connect(account_, &QAction::triggered, this, [this] { showAccountSheet(); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    content_ = new QStackedWidget(central);
    content_->setMinimumSize(380, 280);

    // The empty state.
    empty_ = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    auto* symbol = new QLabel(empty_);
    symbol->setPixmap(computersIcon("desktopcomputer").pixmap(44, 44));
    symbol->setAlignment(Qt::AlignCenter);
    QLabel* title = sheet::title(QStringLiteral("No computers yet"), empty_);
    title->setAlignment(Qt::AlignCenter);
    emptyDescription_ = sheet::text(QString(), Qt::PlainText, empty_);
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptySignIn_ = new QPushButton(QStringLiteral("Sign in\u2026"), empty_);
    emptySignIn_->setDefault(true);
    emptyPairing_ = new QPushButton(QStringLiteral("Use a pairing link\u2026"), empty_);
    emptyPairing_->setFlat(true);
    emptyPairing_->setCursor(Qt::PointingHandCursor);
    QPalette link = emptyPairing_->palette();
    // Gives the flat button the palette's link colour, so it reads as a link beside the default
    // button.
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    emptyPairing_->setPalette(link);
    emptyLayout->addWidget(symbol);
    emptyLayout->addWidget(title);
    emptyLayout->addWidget(emptyDescription_);
    emptyLayout->addWidget(emptySignIn_, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(emptyPairing_, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    connect(emptySignIn_, &QPushButton::clicked, this, [this] { showAccountSheet(); });
    connect(emptyPairing_, &QPushButton::clicked, this, [this] { showPairingSheet(); });

    // The list.
    list_ = new QListWidget(content_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setItemDelegate(new RowDelegate(list_));
    // Keeps three things in step with the list: `selection_`, the Connect action and the look of
    // the rows. Host rows alone are selectable, so the fingerprint read here is not empty.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        QList<QListWidgetItem*> items = list_->selectedItems();
        selection_ = items.isEmpty() ? std::nullopt : std::optional(fromQt(items.first()->data(fingerprintRole).toByteArray()));
        connect_->setEnabled(selection_.has_value());
        markSelectedRows();
    });
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        QByteArray fingerprint = item->data(fingerprintRole).toByteArray();
        if (!fingerprint.isEmpty()) primaryAction(fromQt(fingerprint));
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QListWidgetItem* item = list_->itemAt(at);
        if (!item) return;
        QByteArray fingerprint = item->data(fingerprintRole).toByteArray();
        if (fingerprint.isEmpty()) return;
        std::unique_ptr<QMenu> menu = contextMenu(fromQt(fingerprint));
        // exec() runs an event loop in which a model change may render the list and delete `item`.
        // Nothing after this point uses the item; the menu works from its own copy of the
        // fingerprint.
        menu->exec(list_->viewport()->mapToGlobal(at));
    });
    content_->addWidget(empty_);
    content_->addWidget(list_);

    message_ = sheet::errorLine(central);
    message_->setContentsMargins(14, 4, 14, 4);
    bar_ = new RemoteAccessBar(access, central);
    layout->addWidget(content_, 1);
    layout->addWidget(message_);
    layout->addWidget(bar_);
    setCentralWidget(central);

    // Set before the observers are registered, because presentRequestSheets() hands it to the
    // sheets.
    requests_ = AccessRequests::of(accountModel_);
    observer_ = model_->observe([this] { render(); });
    accountObserver_ = accountModel_->observe([this] {
        render();
        presentRequestSheets();
    });
    // The models notify on changes alone, so the first display has to be asked for. The window is
    // not on screen yet, so link alerts are left for later.
    render();
}

// Both observers capture `this` and the models are shared, so they could otherwise call into a
// destroyed window.
ComputersWindow::~ComputersWindow() {
    model_->unobserve(observer_);
    accountModel_->unobserve(accountObserver_);
}

void ComputersWindow::render() {
    const bool signedIn = accountModel_->signIn().state == AccountModel::SignIn::State::signedIn;
    account_->setIcon(computersIcon(signedIn ? "person.crop.circle.fill" : "person.crop.circle"));
    account_->setToolTip(signedIn ? QStringLiteral("Kelpo account") : QStringLiteral("Sign in"));
    emptyDescription_->setText(
        signedIn ? QStringLiteral("Install Kelpo Host on a computer and activate it with this account: it will appear here.")
                 : QStringLiteral("Sign in with your Kelpo account to see your computers."));
    emptySignIn_->setVisible(!signedIn);
    renderList();
    sheet::setError(message_, model_->hostsSaveError());
    renderLinkAlerts();
}

void ComputersWindow::renderList() {
    std::vector<AccountComputer> unpaired = accountModel_->unpairedComputers();
    const bool empty = model_->hosts().empty() && unpaired.empty();
    content_->setCurrentWidget(empty ? empty_ : static_cast<QWidget*>(list_));

    // The lines the list should show, each under a key. A line whose key the list already shows keeps
    // its item and row and only gets its inputs again, so selection, current row, scroll position and a
    // click in progress all outlive a model change.
    struct Line {
        QString key;
        QString header;  // a section header: no row
        Qt::ItemFlags flags = Qt::ItemIsEnabled;
        QByteArray fingerprint;
        std::function<QWidget*()> make;
        std::function<void(QWidget*)> update;
    };
    std::vector<Line> wanted;
    auto header = [&](const QString& text) {
        Line line;
        // The prefixes "#", "own ", "host " and "account " keep keys of different kinds of line
        // apart even if the rest were equal.
        line.key = QStringLiteral("#") + text;
        line.header = text;
        wanted.push_back(std::move(line));
    };
    // A section header with no text takes no line.
    if (!unpaired.empty()) header(QStringLiteral("On this computer"));
    if (const auto& own = model_->ownHostName()) {
        // The name is part of the key, so a changed name gives a new line with a new row. That is
        // why the update function has nothing to do.
        wanted.push_back({QStringLiteral("own ") + QString::fromStdString(*own), {}, Qt::ItemIsEnabled, {},
                          [name = *own] { return new ThisComputerRow(name); }, [](QWidget*) {}});
    }
    for (const KnownHost& host : model_->hosts()) {
        auto state = model_->states().find(host.hostFingerprint);
        auto session = model_->sessions().find(host.hostFingerprint);
        // No entry in the map becomes an empty optional, which the row can tell from every known
        // state.
        std::optional<ViewerPresence::State> shownState =
            state == model_->states().end() ? std::nullopt : std::optional(state->second);
        std::optional<ViewerPresence::Session> shownSession =
            session == model_->sessions().end() ? std::nullopt : std::optional(session->second);
        const bool checked = model_->presenceChecked(), canRequest = accountModel_->computer(host).has_value();
        const QByteArray fingerprint = toQt(host.hostFingerprint);
        // The key is the fingerprint in hex, bytes 0a ff giving "host 0aff", so a renamed host
        // keeps its line. The lambdas copy `host` itself although it is a reference here, and so
        // do not depend on the model's list.
        wanted.push_back({QStringLiteral("host ") + QString::fromLatin1(fingerprint.toHex()), {},
                          Qt::ItemIsEnabled | Qt::ItemIsSelectable, fingerprint,
                          [=] { return new HostRow(host, shownState, checked, canRequest, shownSession); },
                          [=](QWidget* row) {
                              static_cast<HostRow*>(row)->set(host, shownState, checked, canRequest, shownSession);
                          }});
    }
    if (!unpaired.empty()) {
        header(QStringLiteral("In your account"));
        for (const AccountComputer& computer : unpaired) {
            // Copies the computer because the row keeps this callback after `unpaired` is gone.
            std::function<void()> request = [this, computer] {
                log("get access clicked: " + computer.name);
                requestAccess(computer);
            };
            wanted.push_back({QStringLiteral("account ") + QString::fromStdString(computer.id()), {},
                              Qt::ItemIsEnabled, {}, [=] { return new AccountComputerRow(computer, request); },
                              [=](QWidget* row) { static_cast<AccountComputerRow*>(row)->set(computer, request); }});
        }
    }

    // Lines no longer wanted go; the others are updated where they stand or inserted where they belong.
    QSignalBlocker block(list_);
    // Holds the keys not yet placed; a multiset, so that equal keys are counted and not merged.
    // With A, B, C shown and A, C, D wanted, A is updated, B is deleted because it is not ahead, C
    // moves up to position 1 and is updated, and D is inserted at 2.
    std::multiset<QString> ahead;
    for (const Line& line : wanted) ahead.insert(line.key);
    auto keyAt = [this](int at) { return list_->item(at)->data(keyRole).toString(); };
    for (int at = 0; at < static_cast<int>(wanted.size()); ++at) {
        const Line& line = wanted[static_cast<size_t>(at)];
        while (at < list_->count() && !ahead.contains(keyAt(at))) delete list_->takeItem(at);
        // Removes a single occurrence through the iterator; erasing by value would drop all equal
        // keys. The find succeeds because each wanted line was put in once above.
        ahead.erase(ahead.find(line.key));
        if (at < list_->count() && keyAt(at) == line.key) {
            QListWidgetItem* item = list_->item(at);
            // Headers have no row widget and their text is part of the key, so there is nothing to
            // update for them.
            if (QWidget* row = list_->itemWidget(item)) {
                line.update(row);
                // New inputs can change the height a row needs, and the list goes by the item's
                // hint.
                item->setSizeHint(row->sizeHint());
            }
            continue;
        }
        // Also reached when known lines change order. With A, B shown and B, A wanted, a new B
        // goes in before A, A is kept, and the old B ends up past the end, where the last loop
        // deletes it. The moved line therefore loses its old item and that item's selection.
        auto* item = new QListWidgetItem(line.header);
        item->setData(keyRole, line.key);
        list_->insertItem(at, item);
        if (!line.make) {
            // A header can be neither selected nor activated.
            item->setFlags(Qt::NoItemFlags);
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
            continue;
        }
        item->setFlags(line.flags);
        item->setData(fingerprintRole, line.fingerprint);
        QWidget* row = line.make();
        item->setSizeHint(row->sizeHint());
        // The item must already be in the list at this point; the list then owns the row widget
        // and removes it along with the item.
        list_->setItemWidget(item, row);
    }
    while (list_->count() > static_cast<int>(wanted.size())) delete list_->takeItem(list_->count() - 1);

    // A forgotten host takes its selection along.
    QListWidgetItem* selected = selection_ ? hostItem(*selection_) : nullptr;
    // The list's signals are blocked during the changes, so `selection_` may be out of date. It
    // survives only if its host still has a line and that line is selected, which a freshly
    // inserted one is not.
    if (!selected || !selected->isSelected()) selection_.reset();
    // Does by hand what the blocked selection handler would have done.
    connect_->setEnabled(selection_.has_value());
    markSelectedRows();
}

void ComputersWindow::markSelectedRows() {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        // The cast gives null for headers, which have no widget, and for the other kinds of row,
        // so those are skipped.
        if (auto* row = qobject_cast<HostRow*>(list_->itemWidget(item))) row->setSelected(item->isSelected());
    }
}

// The window handle is null until the native window has been created, hence the check before
// asking whether it is exposed.
bool ComputersWindow::onScreen() const { return isVisible() && windowHandle() && windowHandle()->isExposed(); }

void ComputersWindow::renderLinkAlerts() {
    // An alert opens centred on the window: not before the desktop has placed it.
    if (!onScreen()) return;
    const std::optional<PairingLink>& pending = model_->pendingLink();
    if (!pending && confirmation_) {
        // Closing runs the finished handler below, which treats it as not paired; its
        // clearPendingLink() then meets a link that is already gone.
        confirmation_->close();
    } else if (pending && (!confirmation_ || confirming_ != pending)) {
        // An open alert is reused when another link replaces the first, so alerts do not pile up.
        QMessageBox* box = confirmation_.data();
        if (!box) {
            box = new QMessageBox(this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->setIcon(QMessageBox::Question);
            box->setWindowTitle(QStringLiteral("Kelpo"));
            QPushButton* pair = box->addButton(QStringLiteral("Pair"), QMessageBox::AcceptRole);
            QPushButton* cancel = box->addButton(QMessageBox::Cancel);
            box->setDefaultButton(pair);
            box->setEscapeButton(cancel);
            // Pair hands on the link this alert shows, which is still the model's pending one: the
            // alert follows every change of it. Any other way of closing drops the link.
            connect(box, &QMessageBox::finished, this, [this, pair, box] {
                const bool paired = box->clickedButton() == pair;
                // Both members are reset before the model is called, because that call can lead
                // back into this method through render(), which must not find the finished alert.
                confirmation_ = nullptr;
                confirming_.reset();
                if (paired) model_->pairPendingLink();
                else model_->clearPendingLink();
            });
            confirmation_ = box;
        }
        // Remembers which link the alert shows, so later renders with the same link leave it
        // untouched.
        confirming_ = pending;
        box->setText(pairingConfirmationTitle(*pending));
        box->setInformativeText(pairingConfirmationMessage(*pending, model_->hosts()));
        plainTexts(box);
        box->open();
    }

    const std::optional<std::string>& error = model_->linkError();
    if (!error && failure_) {
        // The finished handler clears an error that is already gone and drops the pointer.
        failure_->close();
    } else if (error) {
        QMessageBox* box = failure_.data();
        const QString text = QString::fromStdString(*error);
        if (!box) {
            box = new QMessageBox(this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->setIcon(QMessageBox::Warning);
            box->setWindowTitle(QStringLiteral("Kelpo"));
            box->setText(QStringLiteral("Pairing failed"));
            box->setEscapeButton(box->addButton(QMessageBox::Ok));
            connect(box, &QMessageBox::finished, this, [this] {
                failure_ = nullptr;
                model_->clearLinkError();
            });
            failure_ = box;
        } else if (box->informativeText() == text) {
            // This error is already on display. Leaving the method is enough because nothing
            // follows this block; a step added after it would be skipped here.
            return;
        }
        box->setInformativeText(text);
        plainTexts(box);
        box->open();
    }
}

// Looks for the host's line from top to bottom and gives null when there is none. The fingerprint
// must not be empty, as that would match a header or another line without one.
QListWidgetItem* ComputersWindow::hostItem(ByteView fingerprint) const {
    QByteArray wanted = toQt(fingerprint);
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->data(fingerprintRole).toByteArray() == wanted) return list_->item(i);
    return nullptr;
}

std::optional<Bytes> ComputersWindow::selection() const { return selection_; }

// Signals are not blocked here, so the selection handler brings `selection_` and the Connect
// action up to date. An unknown or absent fingerprint leaves nothing selected.
void ComputersWindow::select(std::optional<Bytes> fingerprint) {
    list_->clearSelection();
    if (QListWidgetItem* item = fingerprint ? hostItem(*fingerprint) : nullptr) item->setSelected(true);
}

void ComputersWindow::connectSelection() {
    if (!selection_) return;
    std::optional<KnownHost> host = model_->host(*selection_);
    // Passes the fingerprint of the local copy and not `selection_`, which a render during the
    // callback could reset.
    if (host && actions_.openHost) actions_.openHost(host->hostFingerprint);
}

// A host with a session is opened whatever its state. Without one, a host marked notPaired that
// the account also knows starts an access request; if the account does not know it, or its state
// is different or missing, it is opened as usual.
void ComputersWindow::primaryAction(ByteView fingerprint) {
    std::optional<KnownHost> host = model_->host(fingerprint);
    if (!host) return;
    const Bytes& key = host->hostFingerprint;
    if (!model_->sessions().contains(key)) {
        auto state = model_->states().find(key);
        if (state != model_->states().end() && state->second == ViewerPresence::State::notPaired) {
            if (std::optional<AccountComputer> computer = accountModel_->computer(*host)) {
                requestAccess(*computer);
                return;
            }
        }
    }
    if (actions_.openHost) actions_.openHost(key);
}

// The caller owns the menu through the pointer, and deleting it also takes it off its parent. A
// host that is no longer known gives a menu without actions.
std::unique_ptr<QMenu> ComputersWindow::contextMenu(ByteView fingerprint) {
    auto menu = std::make_unique<QMenu>(this);
    std::optional<KnownHost> host = model_->host(fingerprint);
    if (!host) return menu;
    // A copy, since the actions below capture it and run after `host` has gone out of scope.
    const Bytes key = host->hostFingerprint;
    QAction* open = menu->addAction(model_->sessions().contains(key) ? QStringLiteral("Show Window")
                                                                     : QStringLiteral("Connect"));
    connect(open, &QAction::triggered, this, [this, key] {
        // The host can be forgotten while the menu is open, so it is looked up again.
        if (model_->host(key) && actions_.openHost) actions_.openHost(key);
    });
    if (std::optional<AccountComputer> computer = accountModel_->computer(*host)) {
        QAction* again = menu->addAction(QStringLiteral("Ask for access again\u2026"));
        connect(again, &QAction::triggered, this, [this, computer = *computer] { requestAccess(computer); });
    }
    menu->addSeparator();
    QAction* forget = menu->addAction(QStringLiteral("Forget ") + literalInMenu(host->name));
    connect(forget, &QAction::triggered, this, [this, key] {
        // Forgets the entry as it stands now, not as it was when the menu was built.
        if (std::optional<KnownHost> current = model_->host(key)) model_->forget(*current);
    });
    return menu;
}

void ComputersWindow::showPairingSheet() {
    // One such sheet at a time: a second request brings the open one forward, keeping what was
    // typed in it.
    if (pairingSheet_) {
        pairingSheet_->raise();
        return;
    }
    present(pairingSheet_, new PairingSheet(model_, this));
}

void ComputersWindow::showAccountSheet() {
    if (accountSheet_) {
        accountSheet_->raise();
        return;
    }
    present(accountSheet_, new AccountSheet(accountModel_, this));
}

// Starts the request and opens nothing itself: the sheet appears when the account model notifies
// and has an outgoing request.
void ComputersWindow::requestAccess(AccountComputer computer) { accountModel_->getAccess(std::move(computer)); }

void ComputersWindow::presentRequestSheets() {
    if (!isVisible()) return;  // shown again, the window presents what is open then
    // The check on the slot matters because this runs on every account change: without it, each
    // notification during a request would open another sheet.
    if (accountModel_->outgoing() && !outgoingSheet_) {
        present(outgoingSheet_, new OutgoingRequestSheet(requests_, this));
    }
    if (accountModel_->incoming() && !incomingSheet_) {
        // Created at the first incoming request, unless the caller supplied one, and then kept for
        // the later ones.
        if (!actions_.authentication) actions_.authentication = OwnerAuthentication::system();
        present(incomingSheet_, new IncomingRequestSheet(requests_, actions_.authentication, this));
    }
}

bool ComputersWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose) {
        const bool exposed = windowHandle()->isExposed();
        // Acts on the change from not exposed to exposed, as expose events also arrive for a
        // window already on screen. The call is queued so that the alert opens after this event
        // has been handled.
        if (exposed && !exposed_) QMetaObject::invokeMethod(this, [this] { renderLinkAlerts(); }, Qt::QueuedConnection);
        exposed_ = exposed;
    }
    return QMainWindow::eventFilter(watched, event);
}

// A spontaneous show comes from the window system, for example on restoring a minimised window. It
// is passed over, so presence is not started again and the `shown` callback does not run.
void ComputersWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (event->spontaneous()) return;
    if (!watching_) {
        // The handle exists by the time the window is shown but not yet in the constructor, so the
        // filter goes in here, on the first show.
        windowHandle()->installEventFilter(this);
        watching_ = true;
    }
    model_->startPresence();
    // Returns at once if the window is not exposed yet; the event filter then makes the call on
    // exposure.
    renderLinkAlerts();
    presentRequestSheets();
    if (actions_.shown) actions_.shown();
}

void ComputersWindow::closeEvent(QCloseEvent* event) {
    log("computers window closed");
    // The counterpart of startPresence() in showEvent(), which runs again when the window is next
    // shown.
    model_->stopPresence();
    QMainWindow::closeEvent(event);
}

}  // namespace kelpo::viewer
