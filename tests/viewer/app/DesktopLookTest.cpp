// What a desktop user sees of every dialog and text style: dialogs that cannot be maximized or
// minimized, and secondary and tertiary texts that read on their background in light and dark palettes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QStyle>
#include <QTreeWidget>

#include <fstream>
#include <functional>

#include "support/TestFiles.hpp"
#include "viewer/common/Contrast.hpp"
#include "viewer/common/RemoteAccess.hpp"
#include "viewer/computers/ComputersFixture.hpp"
#include "viewer/computers/ComputersWindow.hpp"
#include "viewer/computers/FakeAccessRequests.hpp"
#include "viewer/computers/IncomingRequestSheet.hpp"
#include "viewer/computers/OutgoingRequestSheet.hpp"
#include "viewer/computers/OwnerPasswordPrompt.hpp"
#include "viewer/computers/RemoteAccessBar.hpp"
#include "viewer/remote/LoopbackRig.hpp"
#include "viewer/remote/PINPromptSheet.hpp"
#include "viewer/remote/RemoteFilesView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

// A pending request filled with fixed values. Both tests wrap it in incoming::Ask, the state from
// which the incoming request sheet is shown.
AccessRequest request() {
    AccessRequest result;
    result.id = "r1";
    result.status = "pending";
    result.hostFingerprint = hex(Bytes(32, 1));
    result.hostName = "Studio";
    result.requesterName = "Maria's laptop";
    return result;
}

// A complete link, so that its url() can be handed to the model as a received link and lead to the
// confirmation dialog, not the failure one.
PairingLink pairingLink() {
    PairingLink link;
    // The key is 44 characters: 43 times "A", and "=" put at index 43, the last. That is the
    // length and padding base64 gives 32 bytes.
    link.relay = RelayEndpoint("127.0.0.1", 9, std::string(44, 'A').replace(43, 1, "="));
    link.hostFingerprint = Bytes(32, 7);
    link.hostAgreementKey = Bytes(65, 7);
    link.code = Bytes(16, 1);
    link.hostName = "Cabin";
    return link;
}

/// The application's palette for the life of a scope; the widgets made meanwhile take it.
class PaletteScope {
public:
    // The old palette is saved in the initializer, before the body replaces it. The destructor
    // puts it back even when a failed ASSERT leaves the test early, so one palette cannot leak
    // into the next round or test.
    explicit PaletteScope(const QPalette& palette) : saved_(QApplication::palette()) { QApplication::setPalette(palette); }
    ~PaletteScope() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

// Starts from the style's standard palette, so roles not set here, such as the highlight, stay the
// style's. `window` also serves buttons and alternate rows; `base` is what lists draw on.
QPalette palette(QColor window, QColor text, QColor base, QColor disabledText) {
    QPalette result = QApplication::style()->standardPalette();
    result.setColor(QPalette::Window, window);
    result.setColor(QPalette::Button, window);
    result.setColor(QPalette::Base, base);
    result.setColor(QPalette::AlternateBase, window);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // Without a group this sets the role in every group, Disabled included, so the disabled
        // colour has to be set after it or it would be overwritten.
        result.setColor(role, text);
        result.setColor(QPalette::Disabled, role, disabledText);
    }
    QColor placeholder = text;
    // Half transparent, so what shows depends on the background; measuring such a colour needs
    // over() first.
    placeholder.setAlphaF(0.5f);
    result.setColor(QPalette::PlaceholderText, placeholder);
    return result;
}

// Adds what the sheets need to the computers fixture. The tests set the states in `requests`
// directly and then construct a sheet that shares the object.
class DesktopLook : public ComputersFixture {
protected:
    std::unique_ptr<ComputersWindow> makeWindow(const std::shared_ptr<ViewerModel>& model) {
        return std::make_unique<ComputersWindow>(model, access, ComputersWindow::Actions{});
    }

    // Built from the base fixture's `folder`, which exists by then because base classes are
    // constructed before members. Both paths stay inside that folder.
    RemoteAccess access{{folder / "bin" / "kelpo-host", folder / "autostart"}};
    std::shared_ptr<FakeAccessRequests> requests = std::make_shared<FakeAccessRequests>();
    std::shared_ptr<HeldAuthentication> authentication = std::make_shared<HeldAuthentication>();
};

/// The first label under `root` whose text starts with `text`.
QLabel* labelStarting(const QWidget& root, const QString& text) {
    // The search is recursive, so labels nested in row widgets are found too. Matching only the
    // start spares the callers the full sentence, but the prefix must be unique under `root`, as
    // the first match wins.
    for (QLabel* label : root.findChildren<QLabel*>())
        if (label->text().startsWith(text)) return label;
    return nullptr;
}

}  // namespace

// Opens the dialogs one at a time over a single window and checks flags, size limits and content
// height on each. The states and the connected rig are prepared first, since the sheets are
// constructed only when a case's `open` runs.
TEST_F(DesktopLook, DialogsOfferNeitherMaximizeNorMinimizeAndKeepTheirSize) {
    auto model = makeModel({host("Studio", 1)});
    auto window = makeWindow(model);
    ASSERT_TRUE(showOnScreen(window.get()));
    viewer::test::LoopbackRig rig;
    ASSERT_TRUE(rig.connect());
    requests->outgoingState = outgoing::Waiting{"Attic"};
    requests->incomingState = incoming::Ask{request()};
    struct Case {
        const char* name;
        std::function<QDialog*()> open;  // the window deletes the dialog it owns when it closes
    };
    // Declared after the window and the rig, so destroyed before them. The dialogs are the
    // window's children: if the window went first it would delete them, and these pointers would
    // delete them again.
    std::vector<std::unique_ptr<QDialog>> ours;
    // Takes ownership before showing. open() returns at once, where exec() would block the test in
    // its own event loop.
    auto keep = [&](QDialog* dialog) {
        ours.emplace_back(dialog);
        dialog->open();
        return dialog;
    };
    const Case cases[] = {
        {"pairing sheet", [&]() -> QDialog* { window->showPairingSheet(); return window->pairingSheet(); }},
        {"account sheet", [&]() -> QDialog* { window->showAccountSheet(); return window->accountSheet(); }},
        {"outgoing request sheet", [&] { return keep(new OutgoingRequestSheet(requests, window.get())); }},
        {"incoming request sheet", [&] { return keep(new IncomingRequestSheet(requests, authentication, window.get())); }},
        {"link confirmation",
         [&]() -> QDialog* {
             // The link passes through its text form, so the model parses it as it would one from
             // outside, and the window answers with the confirmation.
             model->receivedLink(pairingLink().url());
             return window->linkConfirmation();
         }},
        {"link failure",
         [&]() -> QDialog* {
             model->receivedLink("kelpo://pair?broken");
             return window->linkFailure();
         }},
        {"password prompt", [&] { return keep(new OwnerPasswordPrompt("approve Maria's laptop", {}, {}, window.get())); }},
        {"PIN prompt", [&] { return keep(new PINPromptSheet("Studio", "", std::nullopt, {}, {}, window.get())); }},
        {"PIN prompt with a problem and a warning",
         [&] { return keep(new PINPromptSheet("Studio", "wrong PIN", std::string(300, 'w'), {}, {}, window.get())); }},
        {"files sheet", [&] { return keep(new RemoteFilesView(rig.controller, "Studio", window.get())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDialog* dialog = c.open();
        ASSERT_NE(dialog, nullptr);
        // Handling one event can post another, as a layout change does with a resize, so a single
        // round may leave the size unsettled. The fixed count keeps the loop finite.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        ASSERT_TRUE(dialog->isVisible());
        // Qt::Sheet is the macOS form of a dialog attached to its window; both count as dialogs
        // here.
        EXPECT_TRUE(dialog->windowType() == Qt::Dialog || dialog->windowType() == Qt::Sheet);
        EXPECT_FALSE(dialog->windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
        // A window manager offers maximize for any window it may resize.
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        // With equal limits the dialog also has to stand at that size, not at one it had before
        // they were set.
        EXPECT_EQ(dialog->size(), dialog->minimumSize());
        const QLayout* layout = dialog->layout();
        // Wrapped text needs more height the narrower it is, so such a layout is asked for the
        // height at the actual width; its plain minimum size could miss wrapped lines.
        EXPECT_GE(dialog->height(), layout->hasHeightForWidth() ? layout->totalHeightForWidth(dialog->width())
                                                                : layout->totalMinimumSize().height())
            << "cuts its content";
        // The window may delete its own dialog on closing, so `dialog` must not be used after
        // this.
        dialog->close();
        QApplication::processEvents();
    }
}

// Prepares one model with an own computer, a host and an account computer, then builds every
// widget anew for each palette and measures the labels' contrast.
TEST_F(DesktopLook, SecondaryAndTertiaryTextsReadOnTheirBackgroundInLightAndDarkPalettes) {
    std::filesystem::create_directories(folder / "Host");
    std::ofstream(folder / "Host" / "fingerprint") << hex(Bytes(32, 0x30));
    std::ofstream(folder / "Host" / "config.json") << R"({"name": "Workstation"})";
    service.addComputer("me@example.com", "Attic", Bytes(32, 8), true);
    auto model = makeModel({host("Studio", 1)});
    answers = {{Bytes(32, 1), 1}};
    signIn(*model);
    checkPresence(*model);
    viewer::test::LoopbackRig rig;
    // The only file in the folder, which is why the wait below expects exactly one row.
    kelpo::test::writeFile(rig.root / "Home" / "plan.txt", Bytes(200'000, 7));
    ASSERT_TRUE(rig.connect());

    struct Palette {
        const char* name;
        QPalette palette;
    };
    const Palette palettes[] = {
        {"the style's own", QApplication::style()->standardPalette()},
        {"dark", palette(QColor(0x20, 0x23, 0x26), QColor(0xfc, 0xfc, 0xfc), QColor(0x14, 0x16, 0x18), QColor(0x6e, 0x71, 0x75))},
        {"light with dark grey text", palette(QColor(0xf6, 0xf5, 0xf4), QColor(0x2e, 0x34, 0x36), Qt::white, QColor(0x92, 0x95, 0x95))},
    };
    enum class Style { secondary, tertiary };
    for (const Palette& p : palettes) {
        SCOPED_TRACE(p.name);
        // Must precede the widgets, which take the palette as they are made, and outlives them
        // because locals are destroyed in reverse order.
        PaletteScope scope(p.palette);
        auto window = makeWindow(model);
        ASSERT_TRUE(showOnScreen(window.get()));
        RemoteAccessBar bar(access);
        window->showAccountSheet();
        ASSERT_NE(window->accountSheet(), nullptr);
        requests->outgoingState = outgoing::Choose{AccountComputer("Attic", hex(Bytes(32, 8)), true, true)};
        OutgoingRequestSheet choose(requests, window.get());
        // `choose` shares `requests` and is still read further down, so its labels have to survive
        // this change of state.
        requests->outgoingState = outgoing::Confirm{"Attic", "042917", "Maria's laptop"};
        OutgoingRequestSheet confirm(requests, window.get());
        requests->incomingState = incoming::Ask{request()};
        IncomingRequestSheet ask(requests, authentication, window.get());
        RemoteFilesView files(rig.controller, "Studio", window.get());
        ASSERT_TRUE(rig.waitFor([&] { return files.list()->topLevelItemCount() == 1; }));

        struct Place {
            const char* name;
            QLabel* label;
            Style style;
        };
        const Place places[] = {
            {"own computer's name", labelStarting(*window->list(), "Workstation"), Style::tertiary},
            {"own computer's caption", labelStarting(*window->list(), "This computer"), Style::tertiary},
            {"host row's caption", labelStarting(*window->list(), "Online"), Style::secondary},
            {"account computer's name", labelStarting(*window->list(), "Attic"), Style::secondary},
            {"account computer's caption", labelStarting(*window->list(), "Not set up on this computer yet"),
             Style::secondary},
            {"remote access caption", bar.captionLabel(), Style::secondary},
            {"account sheet's explanation", window->accountSheet()->detailLabel(), Style::secondary},
            {"availability of email approval", labelStarting(choose, "With the email code"), Style::secondary},
            {"codes-differ note", labelStarting(confirm, "If the codes differ"), Style::secondary},
            {"incoming request's note", labelStarting(ask, "Continue only if"), Style::secondary},
            {"files sheet's note", labelStarting(files, "Downloads go to your Downloads folder."), Style::secondary},
        };
        for (const Place& place : places) {
            SCOPED_TRACE(place.name);
            ASSERT_NE(place.label, nullptr);
            // An empty label would pass the colour checks without showing anything.
            ASSERT_FALSE(place.label->text().isEmpty());
            // A label draws with the foreground of its background role (Text on a list's Base).
            const QPalette::ColorGroup group = place.label->isEnabled() ? QPalette::Active : QPalette::Disabled;
            // The label's own palette, since a label may carry a colour that differs from the
            // application's.
            const QPalette& own = place.label->palette();
            const QColor background = own.color(group, place.label->backgroundRole());
            const double ratio = contrast(over(own.color(group, place.label->foregroundRole()), background), background);
            // Taken from the palette under test, so a label's own faded colour cannot lower the
            // mark it is compared with.
            const double mainText = contrast(p.palette.color(place.label->foregroundRole()), background);
            if (place.style == Style::secondary) {
                EXPECT_GE(ratio, 4.5);
                // Legible, yet clearly weaker than the main text. In the dark palette the main
                // text has about 15.4:1 on the window colour, so a secondary text there must stay
                // below about 10.3:1.
                EXPECT_LT(ratio, mainText * 2 / 3) << "reads as the main text, " << mainText << ":1";
            } else {
                // This range ends where the secondary one begins, so no colour can pass as both.
                EXPECT_GE(ratio, 3.0);
                EXPECT_LT(ratio, 4.5) << "no lighter than a secondary text";
            }
        }
        // The file sizes, on the list's base.
        QTreeWidgetItem* file = files.list()->topLevelItem(0);
        ASSERT_EQ(file->text(0), "plan.txt");
        const QColor base = files.list()->viewport()->palette().color(QPalette::Base);
        // Column 1 is held to the secondary limits. An item without a brush of its own reports
        // black, which would fail on the dark base.
        const double ratio = contrast(over(file->foreground(1).color(), base), base);
        EXPECT_GE(ratio, 4.5);
        EXPECT_LT(ratio, contrast(p.palette.color(QPalette::Text), base) * 2 / 3);
    }
}
