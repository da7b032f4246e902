/*
 * Builds the rows of a computer list straight from plain values and reads back their labels, dots
 * and buttons, so no model, network or visible window takes part. Row states come from tables or
 * single rows: a row is constructed, in one test selected and given new inputs, and its texts and
 * colours are compared with the palette. A last table pins which typed texts count as a complete
 * six-number code, a rule that stands apart from the rows.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "viewer/computers/CodeField.hpp"
#include "viewer/computers/HostRows.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using State = ViewerPresence::State;
using Session = ViewerPresence::Session;

namespace {

// The name carries markup, so a label that read it as rich text would lose the tags from view. The
// tests expect the tags to come back as typed.
KnownHost host() {
    KnownHost result;
    result.name = "<i>Studio</i>";
    result.hostFingerprint = Bytes(32, 1);
    return result;
}

// Searches nested children too and leaves out empty labels, so a label without text does not
// disturb a comparison of the whole list.
QStringList labelTexts(const QWidget& row) {
    QStringList texts;
    for (const QLabel* label : row.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    return texts;
}

}  // namespace

TEST(HostRow, ShowsEachRowStateWithItsDotAndCaption) {
    // Taken from a widget without a parent, as the rows are, so both resolve to the same
    // application palette.
    const QColor accent = QWidget().palette().color(QPalette::Highlight);
    const QColor orange(255, 149, 0);
    struct Case {
        std::optional<State> state;
        bool checked;
        bool inAccount;
        std::optional<Session> session;
        QString caption;
        QColor fill;
        QColor ring;
        qreal ringWidth;
    };
    // Colours are compared exactly below, so the expected gray is made with an alpha of 0.35 set
    // on the same base gray and not with a rounded number.
    QColor gray35 = Qt::gray;
    gray35.setAlphaF(0.35f);
    // The table also pins which input wins. Unchecked gives "Checking…" even for an online
    // computer, but a session beats that: the last case is unchecked and offline and still reads
    // as connected. A checked computer with no state counts as offline, and being in the account
    // changes the caption of an unpaired one.
    const Case cases[] = {
        {State::offline, false, false, std::nullopt, "Checking\u2026", Qt::transparent, gray35, 1},
        {State::online, false, true, std::nullopt, "Checking\u2026", Qt::transparent, gray35, 1},
        {State::online, true, false, std::nullopt, "Online", QColor(52, 199, 89), Qt::transparent, 0},
        {State::offline, true, false, std::nullopt, "Offline", gray35, Qt::transparent, 0},
        {std::nullopt, true, false, std::nullopt, "Offline", gray35, Qt::transparent, 0},
        {State::notPaired, true, true, std::nullopt, "No longer allowed \u2014 double-click to ask again", orange,
         Qt::transparent, 0},
        {State::notPaired, true, false, std::nullopt, "Not paired anymore \u2014 pair again", orange, Qt::transparent, 0},
        {State::notPaired, true, true, Session::active(), "Connected", accent, Qt::transparent, 0},
        {State::offline, false, false, Session::paused("<b>Ann</b>"), "Connected \u2014 paused, <b>Ann</b> is using it",
         Qt::transparent, accent, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption.toStdString());
        HostRow row(host(), c.state, c.checked, c.inAccount, c.session);
        EXPECT_EQ(row.nameLabel()->text(), "<i>Studio</i>");
        EXPECT_EQ(row.nameLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(row.captionLabel()->text(), c.caption);
        EXPECT_EQ(row.captionLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(row.dot()->fill(), c.fill);
        EXPECT_EQ(row.dot()->ringWidth(), c.ringWidth);
        // With a width of 0 no ring is drawn, so its colour is left unpinned.
        if (c.ringWidth > 0) {
            EXPECT_EQ(row.dot()->ring(), c.ring);
        }
        // The caption takes the accent colour while a session exists.
        QColor caption = row.captionLabel()->palette().color(QPalette::WindowText);
        // Comparing two truths checks both directions: the two cases with a session must have the
        // accent, and the other seven must not.
        EXPECT_EQ(caption == accent, c.session.has_value());
    }
}

TEST(HostRow, OnTheSelectionWhatIsDrawnInTheAccentAndTheTextsTakeTheSelectionsTextColour) {
    // An active session fills the dot with the accent, which would vanish on a selection of the
    // same colour. That is why the dot has to change along with the texts.
    HostRow row(host(), State::online, true, false, Session::active());
    const QColor accent = row.palette().color(QPalette::Highlight);
    const QColor onSelection = row.palette().color(QPalette::HighlightedText);
    auto text = [](QLabel* label) { return label->palette().color(QPalette::WindowText); };
    row.setSelected(true);
    EXPECT_EQ(row.dot()->fill(), onSelection);
    EXPECT_EQ(text(row.nameLabel()), onSelection);
    EXPECT_EQ(text(row.captionLabel()), onSelection);
    // New inputs keep the row as selected; off the selection it is as before.
    row.set(host(), State::online, true, false, Session::paused("Ann"));
    // A paused session draws a ring in place of a fill, so the ring is what must have taken the
    // selection's colour, without a second call of setSelected.
    EXPECT_EQ(row.dot()->ring(), onSelection);
    row.setSelected(false);
    EXPECT_EQ(row.dot()->ring(), accent);
    EXPECT_EQ(text(row.captionLabel()), accent);
    EXPECT_EQ(text(row.nameLabel()), row.palette().color(QPalette::WindowText));
}

TEST(AccountComputerRow, DimsAnOfflineComputerAndCallsItsRequestOncePerPress) {
    int requests = 0;
    AccountComputerRow offline(AccountComputer("Attic", std::string(64, 'a'), false), [&] { ++requests; });
    // Near and not equal, because a colour stores its alpha in limited steps. Offline is drawn at
    // half the strength of online, 0.25 against 0.5.
    EXPECT_NEAR(offline.dot()->fill().alphaF(), 0.25, 0.01);
    AccountComputerRow online(AccountComputer("Attic", std::string(64, 'a'), true), [&] { ++requests; });
    EXPECT_NEAR(online.dot()->fill().alphaF(), 0.5, 0.01);
    EXPECT_EQ(offline.button()->text(), "Get access\u2026");
    EXPECT_TRUE(labelTexts(offline).contains("Not set up on this computer yet"));
    offline.button()->click();
    // Both rows share the counter, but just the offline one is clicked: an offline computer can
    // still be asked for access, and one click makes one call.
    EXPECT_EQ(requests, 1);
}

TEST(ThisComputerRow, NamesTheComputerItRunsOn) {
    ThisComputerRow row("Workstation");
    EXPECT_EQ(labelTexts(row), (QStringList{"Workstation", "This computer"}));
    EXPECT_EQ(row.toolTip(), "You are on this computer: connect to it from your other devices.");
}

TEST(CodeField, IsCompleteWithExactlySixNumericCharacters) {
    struct Case {
        const char16_t* text;
        bool complete;
    };
    // Other characters are skipped and the numbers counted: "1234a56" has 4 + 2 = 6 and passes,
    // "12a34" has 4 and "1234567" has 7, so both fail. Digits of other scripts count as well, as
    // the Arabic-Indic case shows.
    const Case cases[] = {
        {u"123456", true},         {u"123 456", true},   {u"12-34-56", true}, {u"\u0661\u0662\u0663\u0664\u0665\u0666", true},
        {u"12345", false},         {u"1234567", false},  {u"12a34", false},   {u"", false},
        {u"ab123456cd", true},     {u"1234a56", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isCompleteCode(QString::fromUtf16(c.text)), c.complete) << QString::fromUtf16(c.text).toStdString();
}
