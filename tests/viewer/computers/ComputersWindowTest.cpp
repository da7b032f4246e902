/*
 * Runs the computers window over a real viewer model, with presence answers from the fixture's
 * table and account answers from the service double. Tests change the model, or act on rows, menus
 * and alerts, and then read the window's list, sheets and message boxes, which follow the model.
 * Opening a host is recorded instead of performed, and an access request is read and cancelled
 * through the account. Presence and account calls finish on the pumped executor, while closing
 * alerts and placing windows need Qt's own events processed.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>

#include "ComputersFixture.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Overloaded.hpp"
#include "viewer/common/Contrast.hpp"
#include "viewer/common/RemoteAccess.hpp"
#include "viewer/computers/AccountSheet.hpp"
#include "viewer/computers/ComputersWindow.hpp"
#include "viewer/computers/HostRows.hpp"
#include "viewer/computers/PairingSheet.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;
using State = ViewerPresence::State;

namespace {

// Windows made by a test are locals, so they are gone before the list of opened hosts that their
// callback writes to.
class ComputersWindowTest : public ComputersFixture {
protected:
    // The callback stores the fingerprint, which lets a test tell both which host was opened and
    // how many times.
    std::unique_ptr<ComputersWindow> makeWindow(const std::shared_ptr<ViewerModel>& model) {
        ComputersWindow::Actions actions;
        actions.openHost = [this](const Bytes& fingerprint) { opened.push_back(fingerprint); };
        return std::make_unique<ComputersWindow>(model, access, std::move(actions));
    }

    /// The texts of the list's lines: headers as they stand, rows by their name.
    static std::vector<QString> lines(const ComputersWindow& window) {
        std::vector<QString> result;
        for (int i = 0; i < window.list()->count(); ++i) {
            QListWidgetItem* item = window.list()->item(i);
            QWidget* row = window.list()->itemWidget(item);
            // An item without a widget is a section header. The "# " in front keeps it apart from
            // a computer of the same name.
            if (!row) {
                result.push_back("# " + item->text());
                continue;
            }
            QList<QLabel*> labels = row->findChildren<QLabel*>();
            // The name is taken to be the first label with text, so an empty label placed before
            // it does not matter. A row whose labels are all empty adds no line.
            for (QLabel* label : labels)
                if (!label->text().isEmpty()) {
                    result.push_back(label->text());
                    break;
                }
        }
        return result;
    }

    /// The computer of the account's access request, if one was started; ends it.
    static std::optional<std::string> takeRequest(ViewerModel& model) {
        AccountModel& account = *model.account();
        std::optional<std::string> result;
        // The named states give the computer's name. The generic lambda catches the remaining ones
        // and returns a text that matches no computer, so a request in an unexpected state fails
        // the comparison instead of passing as none.
        if (account.outgoing())
            result = std::visit(Overloaded{[](const outgoing::Choose& s) { return s.computer.name; },
                                           [](const outgoing::Waiting& s) { return s.computer; },
                                           [](const auto&) { return std::string("(another state)"); }},
                                *account.outgoing());
        // The name has been copied out by now, so ending the request cannot affect the result. It
        // also leaves the next case without a request.
        account.cancelRequest();
        return result;
    }

    // Both paths lie in the temporary folder, so the user's real autostart folder is not involved.
    RemoteAccess access{{folder / "bin" / "kelpo-host", folder / "autostart"}};
    std::vector<Bytes> opened;
};

}  // namespace

TEST_F(ComputersWindowTest, EmptyStateFollowsTheSignIn) {
    auto model = makeModel();
    auto window = makeWindow(model);
    EXPECT_EQ(window->windowTitle(), "Kelpo");
    EXPECT_TRUE(window->emptyState()->isVisibleTo(window.get()));
    EXPECT_EQ(window->emptyDescription()->text(), "Sign in with your Kelpo account to see your computers.");
    EXPECT_TRUE(window->emptySignInButton()->isVisibleTo(window.get()));
    EXPECT_EQ(window->accountAction()->toolTip(), "Sign in");
    EXPECT_FALSE(window->connectAction()->isEnabled());

    // The account has no computers, so the list stays empty and the window that is already open
    // has to change its text and button.
    signIn(*model);
    EXPECT_EQ(window->emptyDescription()->text(),
              "Install Kelpo Host on a computer and activate it with this account: it will appear here.");
    EXPECT_FALSE(window->emptySignInButton()->isVisibleTo(window.get()));
    EXPECT_EQ(window->accountAction()->toolTip(), "Kelpo account");

    window->show();
    window->emptyPairingButton()->click();
    // A QPointer turns null when its object is deleted, which is how the wait below learns that
    // the sheet is really gone and not just hidden.
    QPointer<PairingSheet> pairing = window->pairingSheet();
    ASSERT_NE(pairing.data(), nullptr);
    EXPECT_TRUE(pairing.data()->isVisibleTo(window.get()));
    press(pairing.data(), Qt::Key_Escape);
    // The sheet goes away through Qt's events, which the manual executor does not run, so the
    // condition processes them on every try.
    ASSERT_TRUE(main.pumpUntil([&] {
        QApplication::processEvents();
        return !pairing;
    }));
    window->accountAction()->trigger();
    QPointer<AccountSheet> account = window->accountSheet();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->titleLabel()->text(), "Kelpo account");
}

TEST_F(ComputersWindowTest, ListsKnownHostsThenTheAccountsOtherComputers) {
    // Studio has fingerprint 1 both here and among the known hosts, so it must be listed once, as
    // a host. Attic's fingerprint 5 belongs to no known host, which puts it in the account
    // section.
    service.addComputer("me@example.com", "Attic", Bytes(32, 5), false);
    service.addComputer("me@example.com", "Studio", Bytes(32, 1));
    auto model = makeModel({host("Studio", 1), host("Den", 2)});
    auto window = makeWindow(model);
    // With a single section there are no headers; they come with the second one after signing in.
    EXPECT_EQ(lines(*window), (std::vector<QString>{"Studio", "Den"}));
    EXPECT_FALSE(window->emptyState()->isVisibleTo(window.get()));
    signIn(*model);
    // Headers take up list positions too: 0 is the first header, 1 and 2 the hosts, 3 the second
    // header and 4 Attic, the index used further down.
    EXPECT_EQ(lines(*window), (std::vector<QString>{"# On this computer", "Studio", "Den", "# In your account", "Attic"}));

    // Only host rows can be selected; the selection enables Connect, which opens whatever the presence.
    window->select(Bytes(32, 2));
    EXPECT_EQ(window->selection(), Bytes(32, 2));
    EXPECT_TRUE(window->connectAction()->isEnabled());
    window->connectAction()->trigger();
    EXPECT_EQ(opened, std::vector<Bytes>{Bytes(32, 2)});

    // "Get access…" on the account row asks for that computer.
    auto* row = qobject_cast<AccountComputerRow*>(window->list()->itemWidget(window->list()->item(4)));
    // The cast gives null if the line is a header or another kind of row, so a shifted index stops
    // the test here.
    ASSERT_NE(row, nullptr);
    row->button()->click();
    EXPECT_EQ(takeRequest(*model), "Attic");
}

// Guards against rebuilding the list on a model change. New items would lose the selection and the
// scroll position, and would break a double-click that a refresh happens to interrupt.
TEST_F(ComputersWindowTest, ModelChangesUpdateTheRowsWhereTheyStand) {
    service.addComputer("me@example.com", "Attic", Bytes(32, 200), false);
    KnownHost::List hosts;
    // Thirty rows are meant to overflow the window, so that reaching host 28 needs scrolling.
    for (uint8_t tag = 1; tag <= 30; ++tag) {
        hosts.push_back(host("Host " + std::to_string(tag), tag));
        answers[Bytes(32, tag)] = 1;
    }
    auto model = makeModel(hosts);
    signIn(*model);
    auto window = makeWindow(model);
    window->show();
    QListWidget* list = window->list();
    QListWidgetItem* far = window->hostItem(Bytes(32, 28));
    ASSERT_NE(far, nullptr);
    list->setCurrentItem(far);
    list->scrollToItem(far);
    const int scrolled = list->verticalScrollBar()->value();
    // If the list were not scrolled, the later comparison would hold even after a reset to the
    // top.
    ASSERT_GT(scrolled, 0);
    QWidget* row = list->itemWidget(far);

    // The first click of a double-click, then a presence pass and an account refresh, then the second.
    const QPoint at = list->visualItemRect(far).center();
    // The events go to the viewport, where an item view receives its mouse input. The buttons
    // argument is the state after the event, so a release reports none while a press reports the
    // left one.
    auto click = [&](QEvent::Type type) {
        QMouseEvent event(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &event);
    };
    click(QEvent::MouseButtonPress);
    click(QEvent::MouseButtonRelease);
    checkPresence(*model);
    bool refreshed = false;
    model->account()->refresh([&] { refreshed = true; });
    ASSERT_TRUE(main.pumpUntil([&] { return refreshed; }));

    // The item and its row are used below: a replaced one fails here rather than crash there.
    ASSERT_EQ(window->hostItem(Bytes(32, 28)), far);
    ASSERT_EQ(list->itemWidget(far), row);
    EXPECT_EQ(qobject_cast<HostRow*>(row)->captionLabel()->text(), "Online");
    EXPECT_EQ(list->currentItem(), far);
    EXPECT_EQ(window->selection(), Bytes(32, 28));
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    // Qt reports the second press of a double-click as MouseButtonDblClick in place of another
    // press, so the sequence is press, release, double-click, release.
    click(QEvent::MouseButtonDblClick);
    click(QEvent::MouseButtonRelease);
    // Exactly one entry: the first click alone must not open the host, and the double-click must
    // not open it twice.
    EXPECT_EQ(opened, std::vector<Bytes>{Bytes(32, 28)});

    // A forgotten host leaves; the other lines stay as they are.
    QListWidgetItem* first = window->hostItem(Bytes(32, 1));
    model->forget(*model->host(Bytes(32, 2)));
    EXPECT_EQ(window->hostItem(Bytes(32, 2)), nullptr);
    EXPECT_EQ(window->hostItem(Bytes(32, 1)), first);
    EXPECT_EQ(list->currentItem(), far);
    // One header and the 29 hosts left of 30, then the second header and Attic: 32 lines.
    EXPECT_EQ(lines(*window).size(), 1u + 29u + 2u);
    EXPECT_EQ(lines(*window).back(), "Attic");
}

// Judges the list by its drawn pixels, because the rows are widgets laid over the items and their
// colours have to follow the selection painted beneath them.
TEST_F(ComputersWindowTest, OnlyTheSelectedRowLooksSelectedAndItsDotStaysVisibleOnIt) {
    auto model = makeModel({host("Den", 1), host("Kitchen", 2), host("Office", 3), host("Porch", 4), host("Shed", 5)});
    model->setSession(Bytes(32, 1), ViewerPresence::Session::active());
    model->setSession(Bytes(32, 2), ViewerPresence::Session::paused("Ann"));
    // Hosts 1 and 2 have sessions and need no answer here. The others get one answer of each kind:
    // offline, online and not paired.
    answers = {{Bytes(32, 3), 0}, {Bytes(32, 4), 1}, {Bytes(32, 5), 2}};
    auto window = makeWindow(model);
    window->show();
    window->activateWindow();
    QElapsedTimer waited;
    waited.start();
    // Styles may draw a selection differently in an inactive window, so the colours are read only
    // once the window is active. The wait gives up after ten seconds.
    while (!window->isActiveWindow() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(window->isActiveWindow());
    QListWidget* list = window->list();
    // With the focus, the style marks the list's current row.
    list->setFocus();
    ASSERT_TRUE(list->hasFocus());

    auto image = [&] { return list->viewport()->grab().toImage(); };
    // A point of the row's own background, clear of its labels.
    auto background = [&](uint8_t tag) {
        // Two pixels in from the right edge, at half the row's height.
        QRect rect = list->visualItemRect(window->hostItem(Bytes(32, tag)));
        return QPoint(rect.right() - 2, rect.center().y());
    };
    // Sums the differences of the three channels, from 0 for equal colours to 765 between black
    // and white.
    auto distance = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };

    // The current row without a selection is drawn as the plain list.
    list->setCurrentItem(window->hostItem(Bytes(32, 3)), QItemSelectionModel::NoUpdate);
    // NoUpdate moves the current item without selecting it, so a row can be current while the
    // selection is empty.
    ASSERT_EQ(window->selection(), std::nullopt);
    EXPECT_EQ(image().pixelColor(background(3)), list->viewport()->palette().color(QPalette::Base));

    // On the selection, every row state's dot or ring keeps the contrast asked of graphics (3:1), and
    // the states stay apart: an offline host's dot is not a connected one's.
    struct Case {
        uint8_t tag;
        bool checked;  // after the first presence answer
        // Serves both as the expected start of the row's caption and as the key for the dot's
        // colour below.
        const char* caption;
    };
    // Keyed by caption and not by tag, since host 3 appears twice: as "Checking" and later as
    // "Offline".
    std::map<std::string, QColor> centres;
    bool presenceChecked = false;
    // Cases that need no presence answer come first, because a pass cannot be undone: after it
    // host 3 no longer reads "Checking". The pass runs once, before the first checked case.
    for (const Case& c : {Case{3, false, "Checking"}, Case{1, false, "Connected"}, Case{2, false, "Connected \u2014 paused"},
                          Case{3, true, "Offline"}, Case{4, true, "Online"}, Case{5, true, "Not paired"}}) {
        SCOPED_TRACE(c.caption);
        if (c.checked && !presenceChecked) {
            checkPresence(*model);
            presenceChecked = true;
        }
        window->select(Bytes(32, c.tag));
        auto* row = qobject_cast<HostRow*>(list->itemWidget(window->hostItem(Bytes(32, c.tag))));
        ASSERT_NE(row, nullptr);
        // Compares the start only, so a caption may go on after it, for instance with details of
        // who paused the session.
        ASSERT_TRUE(row->captionLabel()->text().startsWith(QString::fromUtf8(c.caption)))
            << row->captionLabel()->text().toStdString();
        QImage shown = image();
        QColor selection = shown.pixelColor(background(c.tag));
        EXPECT_NE(selection, list->viewport()->palette().color(QPalette::Base));
        const QPoint dot = row->dot()->mapTo(list->viewport(), QPoint(0, 0));
        // 1 is the lowest contrast there is, that of two equal colours.
        double strongest = 1;
        // Looks for the best pixel in the dot's 10 by 10 area. Smoothed edges blend into the
        // background and a ring has an empty middle, so no single fixed pixel would do for every
        // state.
        for (int x = 0; x < 10; ++x) {
            for (int y = 0; y < 10; ++y) strongest = std::max(strongest, contrast(shown.pixelColor(dot + QPoint(x, y)), selection));
        }
        EXPECT_GE(strongest, 3.0);
        // The middle of the dot, which tells a filled one from a ring.
        centres[c.caption] = shown.pixelColor(dot + QPoint(5, 5));
        // Another row must still have the plain background: row 3, or row 4 when 3 is the selected
        // one.
        EXPECT_EQ(shown.pixelColor(background(c.tag == 3 ? 4 : 3)), list->viewport()->palette().color(QPalette::Base));
        // Its texts are drawn in the selection's text colour.
        const QColor onSelection = row->palette().color(QPalette::HighlightedText);
        for (QLabel* label : {row->nameLabel(), row->captionLabel()}) {
            const QRect area(label->mapTo(list->viewport(), QPoint(0, 0)), label->size());
            // Counts pixels close to the selection's text colour. Glyph edges are smoothed, so a
            // near match is enough: 30 off in each channel makes 90 and counts, 40 makes 120 and
            // does not.
            int drawn = 0;
            // The bounds are inclusive because QRect::right() and bottom() name the last column
            // and row inside the rectangle.
            for (int x = area.left(); x <= area.right(); ++x) {
                for (int y = area.top(); y <= area.bottom(); ++y) drawn += distance(shown.pixelColor(x, y), onSelection) < 100;
            }
            EXPECT_GT(drawn, 10) << label->text().toStdString();
        }
    }
    // Colours are compared at the middle, so the two states differ there by more than a slight
    // change of shade.
    EXPECT_GE(contrast(centres["Offline"], centres["Connected"]), 3.0);
}

TEST_F(ComputersWindowTest, DoubleClickOpensTheWindowOrAsksAgainForARevokedAccountComputer) {
    service.addComputer("me@example.com", "Revoked", Bytes(32, 2));
    auto model = makeModel({host("Online", 1), host("Revoked", 2), host("Unpaired", 3), host("Offline", 4)});
    // Hosts 2 and 3 give the same answer, not paired, but the account knows only host 2. That
    // difference decides between asking again and opening the window.
    answers = {{Bytes(32, 1), 1}, {Bytes(32, 2), 2}, {Bytes(32, 3), 2}, {Bytes(32, 4), 0}};
    signIn(*model);
    checkPresence(*model);
    auto window = makeWindow(model);

    struct Case {
        uint8_t tag;
        bool session;
        bool opens;
    };
    // Host 2 appears first without a session, where it asks, and later with one, where it opens.
    // The order matters because the session stays set. Tag 9 belongs to no host, so nothing may
    // happen.
    for (const Case& c : {Case{1, false, true}, Case{2, false, false}, Case{3, false, true}, Case{4, false, true},
                          Case{2, true, true}, Case{9, false, false}}) {
        SCOPED_TRACE(int(c.tag));
        if (c.session) model->setSession(Bytes(32, c.tag), ViewerPresence::Session::active());
        opened.clear();
        window->primaryAction(Bytes(32, c.tag));
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
        // A request is expected just for host 2 when it does not open; the unknown tag 9 neither
        // opens nor asks. Reading the request also cancels it before the next case.
        EXPECT_EQ(takeRequest(*model).has_value(), !c.opens && c.tag == 2);
    }
    // The double-click on a row reaches the same rule.
    model->setSession(Bytes(32, 2), std::nullopt);
    // Emits the signal itself, since whether a single or a double click activates an item depends
    // on the platform's style. The session was cleared first, as with it the host would open
    // instead of asking.
    Q_EMIT window->list()->itemActivated(window->hostItem(Bytes(32, 2)));
    EXPECT_EQ(takeRequest(*model), "Revoked");
    auto* revoked = qobject_cast<HostRow*>(window->list()->itemWidget(window->hostItem(Bytes(32, 2))));
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(revoked->captionLabel()->text(), "No longer allowed \u2014 double-click to ask again");
}

TEST_F(ComputersWindowTest, ContextMenuConnectsAsksAgainAndForgets) {
    service.addComputer("me@example.com", "Studio", Bytes(32, 1));
    auto model = makeModel({host("Studio", 1), host("Den", 2), host("R&D", 3)});
    signIn(*model);
    auto window = makeWindow(model);
    auto texts = [](QMenu& menu) {
        std::vector<QString> result;
        for (QAction* action : menu.actions()) result.push_back(action->isSeparator() ? "-" : action->text());
        return result;
    };
    auto studio = window->contextMenu(Bytes(32, 1));
    // Studio is also a computer of the account, which is what adds the entry for asking again. Den
    // is not, so its menu below lacks it.
    EXPECT_EQ(texts(*studio), (std::vector<QString>{"Connect", "Ask for access again\u2026", "-", "Forget Studio"}));
    // Separators count as actions: here 1 is the request, while in Den's menu 1 is the separator
    // and 2 is "Forget Den".
    studio->actions().at(1)->trigger();
    EXPECT_EQ(takeRequest(*model), "Studio");
    model->setSession(Bytes(32, 2), ViewerPresence::Session::active());
    auto den = window->contextMenu(Bytes(32, 2));
    // The running session turns "Connect" into "Show Window", yet the action calls the same
    // openHost callback.
    EXPECT_EQ(texts(*den), (std::vector<QString>{"Show Window", "-", "Forget Den"}));
    den->actions().at(0)->trigger();
    EXPECT_EQ(opened, std::vector<Bytes>{Bytes(32, 2)});
    den->actions().at(2)->trigger();
    EXPECT_EQ(model->host(Bytes(32, 2)), std::nullopt);
    EXPECT_EQ(window->hostItem(Bytes(32, 2)), nullptr);

    // A name is shown as it stands: its "&" is no mnemonic.
    auto lab = window->contextMenu(Bytes(32, 3));
    QAction* forget = lab->actions().back();
    // In an action's text Qt takes a single & as the mark of a mnemonic and && as a literal one.
    // iconText() returns the text with the marks removed, so "Forget R&&D" reads back as "Forget
    // R&D".
    EXPECT_EQ(forget->iconText(), "Forget R&D");
    EXPECT_TRUE(QKeySequence::mnemonic(forget->text()).isEmpty());
    forget->trigger();
    EXPECT_EQ(model->host(Bytes(32, 3)), std::nullopt);
}

TEST_F(ComputersWindowTest, ALinkOpenedByTheDesktopAsksForConfirmationWithTheNamesakeWarning) {
    auto model = makeModel({host("Studio", 1)});
    auto window = makeWindow(model);
    // The window is on screen before the link arrives, so the alerts can be read straight away; a
    // link that comes earlier has its own test below.
    ASSERT_TRUE(showOnScreen(window.get()));
    PairingLink link;
    // The last argument is 43 times A followed by =, the length and padding base64 gives for 32
    // bytes.
    link.relay = RelayEndpoint("127.0.0.1", 9, std::string(44, 'A').replace(43, 1, "="));
    link.hostFingerprint = Bytes(32, 7);
    link.hostAgreementKey = Bytes(65, 7);
    link.code = Bytes(16, 1);
    // Differs from the known "Studio" in case alone, and the fingerprint differs too, so the
    // warning has to compare names without regard to case.
    link.hostName = "STUDIO";
    model->receivedLink(link.url());
    QMessageBox* confirmation = window->linkConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), "Pair with STUDIO?");
    // The warning uses the name as saved, not the link's spelling.
    EXPECT_TRUE(confirmation->informativeText().startsWith("You already have a computer called Studio: "));
    // The name comes from the link, so any markup in it must appear as characters.
    EXPECT_EQ(confirmation->textFormat(), Qt::PlainText);

    // Escape drops the link and pairs with nothing.
    press(confirmation, Qt::Key_Escape);
    QApplication::processEvents();
    // The link stays pending until the question is answered, so refusing it has to clear it from
    // the model as well as close the box.
    EXPECT_EQ(model->pendingLink(), std::nullopt);
    EXPECT_FALSE(model->isPairing());

    // A bad link shows the failure alert; closing it clears the error.
    model->receivedLink("kelpo://pair?broken");
    QMessageBox* failure = window->linkFailure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text(), "Pairing failed");
    EXPECT_EQ(failure->informativeText(), "invalid pairing link");
    press(failure, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(model->linkError(), std::nullopt);

    // Pair goes through with the shown link (here to a relay that is not there: the error is the link alert's).
    model->receivedLink(link.url());
    ASSERT_NE(window->linkConfirmation(), nullptr);
    press(window->linkConfirmation(), Qt::Key_Return);
    // Pairing has begun by the time the key press returns; its end arrives through the executor.
    EXPECT_TRUE(model->isPairing());
    ASSERT_TRUE(main.pumpUntil([&] { return !model->isPairing(); }));
    QApplication::processEvents();
    EXPECT_NE(window->linkFailure(), nullptr);
}

TEST_F(ComputersWindowTest, ALinkAlertOfTheStartOpensOverTheWindowWhereTheDesktopPlacedIt) {
    auto model = makeModel();
    auto window = makeWindow(model);
    // As at start: the window is shown, the link fails, then the desktop puts the window in its place.
    window->show();
    model->receivedLink("kelpo://pair?broken");
    // Stands in for the desktop's placement. An alert positioned from the window's earlier place
    // would be left behind by this move.
    window->move(window->pos() + QPoint(400, 300));
    QElapsedTimer waited;
    waited.start();
    // Asks for the box anew on each try, since it may not exist yet, or exist without being shown.
    auto shown = [&] {
        QMessageBox* box = window->linkFailure();
        return box != nullptr && box->isVisible();
    };
    while (!shown() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QMessageBox* failure = window->linkFailure();
    ASSERT_NE(failure, nullptr);
    ASSERT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->parentWidget(), window.get());
    // Only the alert's centre has to lie within the window's frame, which leaves room for an alert
    // larger than a small window.
    EXPECT_TRUE(window->frameGeometry().contains(failure->frameGeometry().center()))
        << "window " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " alert "
        << failure->frameGeometry().x() << "," << failure->frameGeometry().y();
}

// The sheets exist as long as the account holds a request: dropping it in the model makes the
// window's accessor return null at once, with no events processed in between.
TEST_F(ComputersWindowTest, PresentsTheRequestSheetsWhileTheAccountHoldsARequest) {
    service.addComputer("me@example.com", "Attic", Bytes(32, 5), true, {{"email_approval", true}});
    auto model = makeModel({host("Studio", 1)});
    signIn(*model);
    auto window = makeWindow(model);
    window->show();
    AccountModel& account = *model->account();

    // With one known host the lines are header, Studio, header, Attic, so the account row is at 3.
    auto* row = qobject_cast<AccountComputerRow*>(window->list()->itemWidget(window->list()->item(3)));
    ASSERT_NE(row, nullptr);
    row->button()->click();
    ASSERT_NE(window->outgoingSheet(), nullptr);
    EXPECT_TRUE(window->outgoingSheet()->isVisible());
    EXPECT_EQ(window->outgoingSheet()->windowModality(), Qt::WindowModal);
    press(window->outgoingSheet(), Qt::Key_Escape);
    EXPECT_FALSE(account.outgoing().has_value());
    EXPECT_EQ(window->outgoingSheet(), nullptr);

    nlohmann::json pending = {{"id", "r1"},
                              {"status", "pending"},
                              {"host_fingerprint", hex(Bytes(32, 1))},
                              {"host_name", "Studio"},
                              {"requester_name", "Phone"}};
    // The inner braces make "requests" an array holding the one pending request, which the next
    // refresh fetches. It names Studio's fingerprint, the host this viewer already knows.
    service.script("GET", "access-requests", AccountService::Answer::json(200, {{"requests", {pending}}}));
    bool refreshed = false;
    account.refresh([&] { refreshed = true; });
    ASSERT_TRUE(main.pumpUntil([&] { return refreshed; }));
    ASSERT_TRUE(account.incoming().has_value());
    ASSERT_NE(window->incomingSheet(), nullptr);
    EXPECT_TRUE(window->incomingSheet()->isVisible());
    // "Not now" drops the request from the account, and the sheet goes with it.
    window->incomingSheet()->notNowButton()->click();
    EXPECT_FALSE(account.incoming().has_value());
    EXPECT_EQ(window->incomingSheet(), nullptr);
}
