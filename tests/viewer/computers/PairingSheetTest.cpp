/*
 * Works the pairing sheet through its own field and buttons, on a model made by the shared
 * fixture, and follows one failed pairing from the key press to the error line. The clipboard is
 * set before a sheet is opened, since its text at that moment decides what the field starts with.
 * The wording of the confirmation is tested apart from the sheet, by calling the functions that
 * build it with links made by hand.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ComputersFixture.hpp"
#include "SheetFit.hpp"
#include "viewer/computers/PairingSheet.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

class PairingSheetTest : public ComputersFixture {
protected:
    // The clipboard belongs to the whole process, so text left in it could prefill a sheet of the
    // next test.
    void TearDown() override { QApplication::clipboard()->clear(); }

    std::unique_ptr<PairingSheet> openSheet() {
        auto sheet = std::make_unique<PairingSheet>(model, &parent);
        sheet->open();
        return sheet;
    }

    std::shared_ptr<ViewerModel> model = makeModel();
    QWidget parent;
};

// The tag fills every byte of the fingerprint, so equal tags mean the same computer. Tag 7 appears
// in the message as 070707070707, its first six bytes.
PairingLink link(std::string name, uint8_t tag, uint16_t port) {
    PairingLink result;
    result.relay = RelayEndpoint("relay.example.net", port, "AAAA");
    result.hostFingerprint = Bytes(32, tag);
    result.hostAgreementKey = Bytes(65, tag);
    result.code = Bytes(16, 1);
    result.hostName = std::move(name);
    return result;
}

}  // namespace

TEST_F(PairingSheetTest, PrefillsOnlyAnExactLinkFromTheClipboard) {
    struct Case {
        QString clipboard;
        QString field;
    };
    const Case cases[] = {
        {"kelpo://pair?r=x", "kelpo://pair?r=x"},
        {"kelpo://pairing and more", "kelpo://pairing and more"},
        {"  kelpo://pair?r=x", ""},
        {"KELPO://pair?r=x", ""},
        {"hello", ""},
    };
    for (const Case& c : cases) {
        QApplication::clipboard()->setText(c.clipboard);
        auto sheet = openSheet();
        EXPECT_EQ(sheet->field()->text(), c.field) << c.clipboard.toStdString();
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        sheet->pasteButton()->click();  // Paste takes any text
        // Paste replaces what the field holds, so a prefilled link does not end up in it twice.
        EXPECT_EQ(sheet->field()->text(), c.clipboard);
    }
    QApplication::clipboard()->clear();
    auto sheet = openSheet();
    sheet->field()->setText("x");
    sheet->pasteButton()->click();
    // An empty clipboard replaces too, and clears the field.
    EXPECT_EQ(sheet->field()->text(), "");
}

TEST_F(PairingSheetTest, PairIsEnabledUnlessTheFieldIsBlankOrAPairingRuns) {
    auto sheet = openSheet();
    struct Case {
        QString text;
        bool enabled;
    };
    // Blank means spaces and tabs here: a lone line break leaves the button enabled.
    for (const Case& c : {Case{"", false}, Case{" \t ", false}, Case{"\n", true}, Case{" x ", true}}) {
        sheet->field()->setText(c.text);
        EXPECT_EQ(sheet->pairButton()->isEnabled(), c.enabled) << c.text.toStdString();
    }
}

TEST_F(PairingSheetTest, ReturnPairsWithTheRawTextAndShowsTheErrorEscapeCloses) {
    auto sheet = openSheet();
    expectWholeTexts(*sheet);
    sheet->field()->setText("not a link");
    press(sheet->field(), Qt::Key_Return);
    // Pairing has begun by the time the key press returns, but its failure arrives later through
    // the main queue. That leaves room to check the waiting state in between.
    EXPECT_TRUE(model->isPairing());
    EXPECT_EQ(sheet->pairButton()->text(), "Waiting for Allow\u2026");
    EXPECT_FALSE(sheet->pairButton()->isEnabled());
    ASSERT_TRUE(main.pumpUntil([&] { return !model->isPairing(); }));
    EXPECT_EQ(sheet->errorLabel()->text(), "invalid pairing link");
    EXPECT_TRUE(sheet->errorLabel()->isVisibleTo(sheet.get()));
    EXPECT_EQ(sheet->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(sheet->isVisible());
    // Checked a second time because the error line has changed what the sheet must hold.
    expectWholeTexts(*sheet);

    press(sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    // A new sheet starts without the old error.
    auto next = openSheet();
    EXPECT_FALSE(next->errorLabel()->isVisibleTo(next.get()));
}

TEST_F(PairingSheetTest, ConfirmationNamesTheRelayTheKeyAndANamesake) {
    // Spaces and capitals do not count when names are compared: " studio " matches "STUDIO", and
    // the warning shows it without its spaces.
    KnownHost::List hosts = {host(" studio ", 9)};
    EXPECT_EQ(pairingConfirmationTitle(link("Studio", 7, 443)), "Pair with Studio?");
    // Port 443 is left out of the relay's address; 8443, in the next message, is shown.
    EXPECT_EQ(pairingConfirmationMessage(link("Attic", 7, 443), hosts),
              "Relay relay.example.net \u00b7 key 070707070707. Pair only if you just created this link on your own computer.");
    EXPECT_EQ(pairingConfirmationMessage(link("STUDIO", 7, 8443), hosts),
              "You already have a computer called studio: this link is a DIFFERENT one. Relay relay.example.net:8443 "
              "\u00b7 key 070707070707. Pair only if you just created this link on your own computer.");
    // The same computer is no namesake of itself.
    EXPECT_FALSE(pairingConfirmationMessage(link("Studio", 9, 443), hosts).startsWith("You already"));
}
