// The connection-PIN sheet's states and its two actions.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "viewer/remote/PINPromptSheet.hpp"

using namespace kelpo::viewer;

namespace {

// Drives a real, shown prompt through key events and button clicks, and checks what reaches its
// two callbacks. The fixture's callbacks record each submitted PIN and count cancels, so a test
// acts on the sheet and then compares those records.
struct Sheet {
    explicit Sheet(std::string problem = {}, std::optional<std::string> warning = std::nullopt)
        : sheet("Studio", problem, warning, [this](const std::string& pin) { submitted.push_back(pin); },
                [this] { ++cancels; }) {
        sheet.show();
    }

    // Sent straight to the field and handled before this returns, so no focus or event loop is
    // needed.
    void press(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(sheet.field(), &event);
    }

    // Declared before the sheet, whose callbacks write here, so the records are built first and
    // destroyed last.
    std::vector<std::string> submitted;
    int cancels = 0;
    PINPromptSheet sheet;
};

}  // namespace

TEST(PINPromptSheet, ConnectWaitsForAPinAndPassesItUnchanged) {
    Sheet s;
    EXPECT_EQ(s.sheet.field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(s.sheet.field()->placeholderText(), "PIN");
    EXPECT_FALSE(s.sheet.connectButton()->isEnabled());
    s.press(Qt::Key_Return);
    EXPECT_TRUE(s.submitted.empty());
    s.sheet.field()->setText(" 1234 ");
    EXPECT_TRUE(s.sheet.connectButton()->isEnabled());
    s.press(Qt::Key_Return);
    s.sheet.connectButton()->click();
    // Return and the click each submit once, with the spaces around the PIN kept.
    EXPECT_EQ(s.submitted, (std::vector<std::string>{" 1234 ", " 1234 "}));
    s.press(Qt::Key_Escape);
    EXPECT_EQ(s.cancels, 1);
    EXPECT_EQ(s.submitted.size(), 2u);
}

TEST(PINPromptSheet, ProblemAndWarningLinesShowOnlyWhenGiven) {
    Sheet plain;
    EXPECT_EQ(plain.sheet.problemLabel(), nullptr);
    EXPECT_EQ(plain.sheet.warningLabel(), nullptr);
    auto titles = plain.sheet.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                            [](QLabel* l) { return l->text() == "Studio asks for its connection PIN"; }));

    // 300 letters without a space offer no word break, yet the width must stay 360.
    Sheet both("wrong PIN: 4 tries left", std::string(300, 'w'));
    ASSERT_NE(both.sheet.problemLabel(), nullptr);
    EXPECT_EQ(both.sheet.problemLabel()->text(), "wrong PIN: 4 tries left");
    ASSERT_NE(both.sheet.warningLabel(), nullptr);
    EXPECT_TRUE(both.sheet.warningLabel()->wordWrap());
    EXPECT_EQ(both.sheet.width(), 360);
}
