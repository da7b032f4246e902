// Local input over the video view turned into the host's input events: positions, edges, buttons,
// scroll, keys and modifiers, and the releases that keep the host from holding keys and buttons down.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "viewer/remote/KeyCodes.hpp"
#include "viewer/remote/VideoView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;

namespace {

constexpr quint32 xOffset = 8;  // X11 key codes are the kernel's plus 8

class VideoViewInputTest : public ::testing::Test {
protected:
    VideoViewInputTest() {
        view.resize(900, 900);  // 16:9 picture: 900 x 506.25 from y 196.875 to 703.125
        view.feed()->setSend([this](const InputEvent& e) { sent.push_back(e); });
    }

    void mouse(QEvent::Type type, double x, double y, Qt::MouseButton button = Qt::LeftButton, quint64 time = 0) {
        QMouseEvent event(type, QPointF(x, y), view.mapToGlobal(QPointF(x, y)), button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&view, &event);
    }
    void key(quint32 linuxCode, bool down, bool autoRepeat = false) {
        QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, linuxCode + xOffset, 0, 0,
                        QString(), autoRepeat);
        QCoreApplication::sendEvent(&view, &event);
    }
    void wheel(QPoint pixel, QPoint angle, double y = 450) {
        QWheelEvent event(QPointF(450, y), QPointF(450, y), pixel, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(&view, &event);
    }
    std::vector<InputEvent> take() { return std::exchange(sent, {}); }

    VideoView view;
    std::vector<InputEvent> sent;
};

InputEvent button(uint8_t b, bool down, float x, float y, uint8_t clicks = 1) {
    return InputEvent{MouseButton{b, down, x, y, clicks}};
}
InputEvent hostKey(uint16_t code, bool down, uint64_t flags) { return InputEvent{Key{code, down, flags}}; }

}  // namespace

TEST_F(VideoViewInputTest, PointerPositionsAndEdges) {
    struct Row {
        const char* name;
        QEvent::Type type;
        double x, y;
        Qt::MouseButton button;
        std::vector<InputEvent> expected;
    };
    const double top = 196.875, bottom = 703.125;
    const Row rows[] = {
        {"centre press", QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, {button(0, true, 0.5f, 0.5f)}},
        {"centre release", QEvent::MouseButtonRelease, 450, 450, Qt::LeftButton, {button(0, false, 0.5f, 0.5f)}},
        {"press on the bar above", QEvent::MouseButtonPress, 450, 100, Qt::LeftButton, {}},
        {"release of a press outside", QEvent::MouseButtonRelease, 450, 100, Qt::LeftButton, {}},
        {"left edge is inside", QEvent::MouseMove, 0, 450, Qt::NoButton, {InputEvent{MouseMove{0, 0.5f}}}},
        {"right edge is outside", QEvent::MouseMove, 900, 450, Qt::NoButton, {}},
        {"bottom edge is inside", QEvent::MouseMove, 450, bottom, Qt::NoButton, {InputEvent{MouseMove{0.5f, 1}}}},
        {"top edge is outside", QEvent::MouseMove, 450, top, Qt::NoButton, {}},
        {"below the picture", QEvent::MouseMove, 450, 800, Qt::NoButton, {}},
        {"secondary button", QEvent::MouseButtonPress, 225, 450, Qt::RightButton, {button(1, true, 0.25f, 0.5f)}},
        {"middle button", QEvent::MouseButtonPress, 450, 450, Qt::MiddleButton, {button(2, true, 0.5f, 0.5f)}},
        {"any other button", QEvent::MouseButtonPress, 450, 450, Qt::BackButton, {button(2, true, 0.5f, 0.5f)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mouse(row.type, row.x, row.y, row.button, 100'000);  // far apart: single clicks
        EXPECT_EQ(take(), row.expected);
    }
}

TEST_F(VideoViewInputTest, ClickCountsFollowTheDoubleClickInterval) {
    for (quint64 t : {1000, 1100, 1200}) {
        mouse(QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, t);
        mouse(QEvent::MouseButtonRelease, 450, 450, Qt::LeftButton, t + 10);
    }
    auto events = take();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], button(0, true, 0.5f, 0.5f, 3));
    EXPECT_EQ(events[5], button(0, false, 0.5f, 0.5f, 3));
    mouse(QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, 60'000);
    EXPECT_EQ(take(), std::vector{button(0, true, 0.5f, 0.5f, 1)});
}

TEST_F(VideoViewInputTest, ScrollStepsAndPixelsAreSentWhereverThePointerIs) {
    struct Row {
        const char* name;
        QPoint pixel, angle;
        double y;
        Scroll expected;
    };
    const Row rows[] = {
        {"one wheel step", {}, {0, 120}, 450, {0, 10}},
        {"a step down and left", {}, {-120, -240}, 450, {-10, -20}},
        {"trackpad pixels", {3, -7}, {24, -56}, 450, {3, -7}},
        {"over the bar", {}, {0, 120}, 50, {0, 10}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        wheel(row.pixel, row.angle, row.y);
        EXPECT_EQ(take(), std::vector{InputEvent{row.expected}});
    }
}

TEST_F(VideoViewInputTest, KeysAndModifiersMapToTheHostsCodesAndFlags) {
    using namespace keys;
    struct Row {
        const char* name;
        quint32 code;
        bool down;
        bool autoRepeat;
        std::vector<InputEvent> expected;
    };
    const Row rows[] = {
        {"left shift down", 42, true, false, {hostKey(56, true, shiftFlag)}},
        {"right shift down", 54, true, false, {hostKey(60, true, shiftFlag)}},
        {"left shift up, right still held", 42, false, false, {hostKey(56, false, shiftFlag)}},
        {"right shift up", 54, false, false, {hostKey(60, false, 0)}},
        {"control down", 29, true, false, {hostKey(59, true, controlFlag)}},
        {"c with control", 46, true, false, {hostKey(8, true, controlFlag)}},
        {"c repeats as another press", 46, true, true, {hostKey(8, true, controlFlag)}},
        {"repeat release is not sent", 46, false, true, {}},
        {"c up", 46, false, false, {hostKey(8, false, controlFlag)}},
        {"control up", 29, false, false, {hostKey(59, false, 0)}},
        {"alt is option", 56, true, false, {hostKey(58, true, optionFlag)}},
        {"super is command", 125, true, false, {hostKey(55, true, optionFlag | commandFlag)}},
        {"right super", 126, true, false, {hostKey(54, true, optionFlag | commandFlag)}},
        {"super up", 125, false, false, {hostKey(55, false, optionFlag | commandFlag)}},
        {"right super up", 126, false, false, {hostKey(54, false, optionFlag)}},
        {"alt up", 56, false, false, {hostKey(58, false, 0)}},
        {"caps lock on", 58, true, false, {hostKey(57, true, capsLockFlag)}},
        {"caps lock release ignored", 58, false, false, {}},
        {"a with caps lock", 30, true, false, {hostKey(0, true, capsLockFlag)}},
        {"a up", 30, false, false, {hostKey(0, false, capsLockFlag)}},
        {"caps lock off", 58, true, false, {hostKey(57, false, 0)}},
        {"return", 28, true, false, {hostKey(36, true, 0)}},
        {"left arrow", 105, true, false, {hostKey(123, true, 0)}},
        {"f1", 59, true, false, {hostKey(122, true, 0)}},
        {"keypad 5", 76, true, false, {hostKey(87, true, 0)}},
        {"a key the host lacks", 127, true, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        key(row.code, row.down, row.autoRepeat);
        EXPECT_EQ(take(), row.expected);
    }
    // A key event without a hardware code sends nothing.
    QKeyEvent bare(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &bare);
    EXPECT_TRUE(take().empty());
}

TEST_F(VideoViewInputTest, CapsLockFollowsTheKeyboardsLockStateWhereTheEventCarriesIt) {
    using namespace keys;
    // X11 and Wayland key events carry the lock bit (0x2) of the modifiers before the key.
    constexpr quint32 lockBit = 0x2;
    struct Row {
        const char* name;
        quint32 code;
        bool down;
        quint32 nativeModifiers;
        std::vector<InputEvent> expected;
    };
    const Row rows[] = {
        {"a while the lock was on before focus", 30, true, lockBit, {hostKey(0, true, capsLockFlag)}},
        {"a up", 30, false, lockBit, {hostKey(0, false, capsLockFlag)}},
        {"caps lock turns it off", 58, true, lockBit, {hostKey(57, false, 0)}},
        {"its release", 58, false, 0, {}},
        {"a without the lock", 30, true, 0, {hostKey(0, true, 0)}},
        {"caps lock turns it on", 58, true, 0, {hostKey(57, true, capsLockFlag)}},
        {"lock turned off elsewhere", 30, true, 0, {hostKey(0, true, 0)}},
    };
    for (const char* platform : {"xcb", "wayland"}) {
        view.setKeyboardPlatform(platform);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(platform) + ": " + row.name);
            QKeyEvent event(row.down ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, row.code + xOffset, 0,
                            row.nativeModifiers);
            QCoreApplication::sendEvent(&view, &event);
            EXPECT_EQ(take(), row.expected);
        }
    }
}

TEST_F(VideoViewInputTest, ButtonReleasedOutsideThePictureIsSentAtTheEdge) {
    mouse(QEvent::MouseButtonPress, 450, 450);
    mouse(QEvent::MouseMove, 450, 100);  // drags outside send nothing
    mouse(QEvent::MouseButtonRelease, 450, 100);
    mouse(QEvent::MouseButtonPress, 225, 450, Qt::RightButton, 50'000);
    mouse(QEvent::MouseButtonRelease, 1000, 900, Qt::RightButton, 50'010);
    EXPECT_EQ(take(), (std::vector{button(0, true, 0.5f, 0.5f), button(0, false, 0.5f, 0), button(1, true, 0.25f, 0.5f),
                                   button(1, false, 1, 1)}));
}

TEST_F(VideoViewInputTest, LosingFocusReleasesEverythingHeldOnTheHost) {
    key(42, true);  // shift
    key(30, true);  // a
    mouse(QEvent::MouseButtonPress, 225, 450);
    take();
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(&view, &out);
    EXPECT_EQ(take(), (std::vector{hostKey(0, false, keys::shiftFlag), hostKey(56, false, 0), button(0, false, 0.25f, 0.5f)}));
    // Nothing is held any more: a second focus loss sends nothing.
    QCoreApplication::sendEvent(&view, &out);
    EXPECT_TRUE(take().empty());
}

TEST_F(VideoViewInputTest, WithoutAHookNothingIsSent) {
    view.feed()->setSend(nullptr);
    mouse(QEvent::MouseButtonPress, 450, 450);
    key(30, true);
    wheel({}, {0, 120});
    EXPECT_TRUE(sent.empty());
    // Shortcuts of the window never take keys from the view.
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier);
    QCoreApplication::sendEvent(&view, &shortcut);
    EXPECT_TRUE(shortcut.isAccepted());
}
