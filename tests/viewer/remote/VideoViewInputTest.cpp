// Local input over the video view turned into the host's input events: positions, edges, buttons,
// scroll, keys and modifiers, and the releases that keep the host from holding keys and buttons down.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <set>

#include "viewer/remote/KeyCodes.hpp"
#include "viewer/remote/VideoView.hpp"

using namespace kelpo;
using namespace kelpo::viewer;

namespace {

// A QKeyEvent carries the X11 code, so key() adds this to the kernel's code: 30 (the A key) goes
// out as 38, and the view has to take the 8 off again before it looks the key up.
constexpr quint32 xOffset = 8;  // X11 key codes are the kernel's plus 8

class VideoViewInputTest : public ::testing::Test {
protected:
    VideoViewInputTest() {
        view.resize(900, 900);  // 16:9 picture: 900 x 506.25 from y 196.875, drawn on rows 197 to 702
        view.feed()->setSend([this](const InputEvent& e) { sent.push_back(e); });
    }

    // Shows the view as the active window; false when it does not become active within 10 s.
    bool activate() {
        view.show();
        view.activateWindow();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Activation is answered by the window system through the event queue, so the loop has to
        // process events for the state to change at all. The deadline turns a desktop that refuses
        // activation into a failed assertion instead of a hang.
        while (!view.isActiveWindow() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return view.isActiveWindow();
    }

    // `button` serves both as the button that changed and as the set held during the event. A
    // release holds none, because Qt reports the state after the button went up. For a MouseMove
    // the default therefore means a drag with the left button, and Qt::NoButton a plain move.
    // `time` is in milliseconds and matters for click counts.
    void mouse(QEvent::Type type, double x, double y, Qt::MouseButton button = Qt::LeftButton, quint64 time = 0) {
        QMouseEvent event(type, QPointF(x, y), view.mapToGlobal(QPointF(x, y)), button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&view, &event);
    }
    // Takes the kernel's key code. The Qt key is 0 and the text empty, so the view can only find
    // the key by its native scan code. The native modifiers are 0 as well, so a test that needs
    // the keyboard's lock bit has to build its own event.
    void key(quint32 linuxCode, bool down, bool autoRepeat = false) {
        QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, linuxCode + xOffset, 0, 0,
                        QString(), autoRepeat);
        QCoreApplication::sendEvent(&view, &event);
    }
    // `pixel` is the precise distance a trackpad reports and `angle` the wheel's turn, 120 for one
    // notch. A null `pixel` stands for a plain mouse wheel. The default position is the middle of
    // the picture; a smaller `y` such as 50 lies on the bar above it.
    void wheel(QPoint pixel, QPoint angle, double y = 450) {
        QWheelEvent event(QPointF(450, y), QPointF(450, y), pixel, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(&view, &event);
    }
    // Hands over what was sent since the last call and leaves `sent` empty, so each check sees
    // only the events of its own step.
    std::vector<InputEvent> take() { return std::exchange(sent, {}); }

    VideoView view;
    std::vector<InputEvent> sent;
};

// Where a point of the view's pixel column or row is sent: its pixel's centre in the drawn picture.
float column(int x) { return static_cast<float>((x + 0.5) / 900); }
float row(int y) { return static_cast<float>((y + 0.5 - 197) / 506); }

// Expected button event. Positions are fractions of the picture, with 0 at the left and top and 1
// at the right and bottom; b is 0 for left, 1 for right and 2 for the middle and other buttons.
InputEvent button(uint8_t b, bool down, float x, float y, uint8_t clicks = 1) {
    return InputEvent{MouseButton{b, down, x, y, clicks}};
}
// `code` is the host's own key code, not the kernel's: 56 is left shift here but left alt in the
// codes passed to key(). `flags` is the modifier state expected with the event.
InputEvent hostKey(uint16_t code, bool down, uint64_t flags) { return InputEvent{Key{code, down, flags}}; }

}  // namespace

TEST_F(VideoViewInputTest, PointerPositionsAndEdges) {
    ASSERT_TRUE(activate());
    struct Row {
        const char* name;
        QEvent::Type type;
        double x, y;
        Qt::MouseButton button;
        std::vector<InputEvent> expected;
    };
    const float cx = column(450), cy = row(450);
    const Row rows[] = {
        {"centre press", QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, {button(0, true, cx, cy)}},
        {"centre release", QEvent::MouseButtonRelease, 450, 450, Qt::LeftButton, {button(0, false, cx, cy)}},
        {"press on the bar above", QEvent::MouseButtonPress, 450, 100, Qt::LeftButton, {}},
        {"release of a press outside", QEvent::MouseButtonRelease, 450, 100, Qt::LeftButton, {}},
        {"first column", QEvent::MouseMove, 0, 450, Qt::NoButton, {InputEvent{MouseMove{column(0), cy}}}},
        {"last column", QEvent::MouseMove, 899.9, 450, Qt::NoButton, {InputEvent{MouseMove{column(899), cy}}}},
        {"right of the view", QEvent::MouseMove, 900, 450, Qt::NoButton, {}},
        {"top row", QEvent::MouseMove, 450, 197, Qt::NoButton, {InputEvent{MouseMove{cx, row(197)}}}},
        {"bar row above it", QEvent::MouseMove, 450, 196.9, Qt::NoButton, {}},
        {"bottom row", QEvent::MouseMove, 450, 702.9, Qt::NoButton, {InputEvent{MouseMove{cx, row(702)}}}},
        {"bar row below it", QEvent::MouseMove, 450, 703, Qt::NoButton, {}},
        {"below the picture", QEvent::MouseMove, 450, 800, Qt::NoButton, {}},
        {"secondary button", QEvent::MouseButtonPress, 225, 450, Qt::RightButton, {button(1, true, column(225), cy)}},
        {"middle button", QEvent::MouseButtonPress, 450, 450, Qt::MiddleButton, {button(2, true, cx, cy)}},
        {"any other button", QEvent::MouseButtonPress, 450, 450, Qt::BackButton, {button(2, true, cx, cy)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        mouse(r.type, r.x, r.y, r.button, 100'000);  // far apart: single clicks
        EXPECT_EQ(take(), r.expected);
    }
}

TEST_F(VideoViewInputTest, PointerMovesAreSentOnlyWhileTheWindowIsActiveAndDragsAlways) {
    auto move = [&](Qt::MouseButtons held) {
        QMouseEvent event(QEvent::MouseMove, QPointF(450, 450), view.mapToGlobal(QPointF(450, 450)), Qt::NoButton, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
    };
    ASSERT_FALSE(view.isActiveWindow());
    move(Qt::NoButton);
    EXPECT_TRUE(take().empty());
    move(Qt::LeftButton);  // a drag goes to the view that took the press
    EXPECT_EQ(take(), (std::vector{InputEvent{MouseMove{column(450), row(450)}}}));
    ASSERT_TRUE(activate());
    move(Qt::NoButton);
    EXPECT_EQ(take(), (std::vector{InputEvent{MouseMove{column(450), row(450)}}}));
}

TEST_F(VideoViewInputTest, ClickCountsFollowTheDoubleClickInterval) {
    for (quint64 t : {1000, 1100, 1200}) {
        mouse(QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, t);
        mouse(QEvent::MouseButtonRelease, 450, 450, Qt::LeftButton, t + 10);
    }
    auto events = take();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], button(0, true, column(450), row(450), 3));
    EXPECT_EQ(events[5], button(0, false, column(450), row(450), 3));
    mouse(QEvent::MouseButtonPress, 450, 450, Qt::LeftButton, 60'000);
    EXPECT_EQ(take(), std::vector{button(0, true, column(450), row(450), 1)});
}

// A wheel turn is divided by 12: 120 gives 10 and -240 gives -20. Where pixels are present they go
// out unchanged and the angle is left aside; {24, -56} would otherwise have given 2 across instead
// of 3. Unlike a button press, scrolling over the bar is still sent.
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

// The rows are one continuous typing session, so their order matters: each expectation includes
// the modifiers that earlier rows left down. Moving or removing a row changes the flags of those
// after it.
TEST_F(VideoViewInputTest, KeysAndModifiersMapToTheHostsCodesAndFlags) {
    using namespace keys;
    struct Row {
        const char* name;
        quint32 code;
        bool down;
        bool autoRepeat;
        std::vector<InputEvent> expected;
    };
    // A modifier's flag stays until both of its keys are up: left shift goes up with shiftFlag
    // still set because right shift is held, and only the second release gives 0. Caps lock acts
    // on its press alone, and turning it off is sent as a key up. Repeats go out as further
    // presses, without the releases Qt puts between them.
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
        {"left arrow", 105, true, false, {hostKey(123, true, functionFlag | numericPadFlag)}},
        {"f1", 59, true, false, {hostKey(122, true, functionFlag)}},
        {"keypad 5", 76, true, false, {hostKey(87, true, numericPadFlag)}},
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

// The lock bit in the event wins over what the view has counted itself, so the flag is right even
// if the lock changed while another window had the keyboard.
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
    // The bit describes the state before the key, so for caps lock itself the result is the
    // opposite: pressed with the bit set it goes off, pressed without it goes on. The last row
    // follows a press that turned the lock on, yet its event lacks the bit, so the flag is
    // dropped.
    const Row rows[] = {
        {"a while the lock was on before focus", 30, true, lockBit, {hostKey(0, true, capsLockFlag)}},
        {"a up", 30, false, lockBit, {hostKey(0, false, capsLockFlag)}},
        {"caps lock turns it off", 58, true, lockBit, {hostKey(57, false, 0)}},
        {"its release", 58, false, 0, {}},
        {"a without the lock", 30, true, 0, {hostKey(0, true, 0)}},
        {"caps lock turns it on", 58, true, 0, {hostKey(57, true, capsLockFlag)}},
        {"lock turned off elsewhere", 30, true, 0, {hostKey(0, true, 0)}},
    };
    // Both platforms run on the same view. The table ends with the lock off and its first row
    // carries the bit, so the second round also starts from a state that disagrees with the event.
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
    // At the nearest pixel of the picture: the top row, the bottom right corner.
    EXPECT_EQ(take(), (std::vector{button(0, true, column(450), row(450)), button(0, false, column(450), row(197)),
                                   button(1, true, column(225), row(450)), button(1, false, column(899), row(702))}));
}

TEST_F(VideoViewInputTest, LosingFocusReleasesEverythingHeldOnTheHost) {
    key(42, true);  // shift
    key(30, true);  // a
    mouse(QEvent::MouseButtonPress, 225, 450);
    take();
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(&view, &out);
    EXPECT_EQ(take(), (std::vector{hostKey(0, false, keys::shiftFlag), hostKey(56, false, 0),
                                   button(0, false, column(225), row(450))}));
    // Nothing is held any more: a second focus loss sends nothing.
    QCoreApplication::sendEvent(&view, &out);
    EXPECT_TRUE(take().empty());
}

TEST_F(VideoViewInputTest, TheHostGetsOneReleaseOfEachPressAndNoneWithoutOne) {
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    // Pressed, focus lost (which releases it), then let go: the view still gets that release.
    mouse(QEvent::MouseButtonPress, 225, 450);
    QCoreApplication::sendEvent(&view, &out);
    mouse(QEvent::MouseButtonRelease, 225, 450);
    auto events = take();
    ASSERT_EQ(events.size(), 2u);
    const auto& pressed = std::get<MouseButton>(events[0].value);
    EXPECT_TRUE(pressed.down);
    EXPECT_EQ(events[1], button(0, false, pressed.x, pressed.y));
    // Pressed over a bar (not sent), let go over the picture.
    mouse(QEvent::MouseButtonPress, 450, 100, Qt::LeftButton, 50'000);
    mouse(QEvent::MouseButtonRelease, 450, 450, Qt::LeftButton, 50'010);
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
    // Qt asks with ShortcutOverride before it runs a shortcut; a widget that accepts gets the
    // combination as an ordinary key press instead. Ctrl+C can thus reach the host rather than an
    // action of the window.
    QCoreApplication::sendEvent(&view, &shortcut);
    EXPECT_TRUE(shortcut.isAccepted());
}

// Every entry of the key map, written out from the host's own key codes, so a swapped or missing entry
// fails. Each key is pressed and released on its own; `flags` are those of its press.
TEST(KeyMap, EveryKeyReachesTheHostWithItsCodeAndFlags) {
    using namespace keys;
    constexpr uint64_t fn = functionFlag, pad = numericPadFlag;
    struct Row {
        uint32_t from;
        uint16_t host;
        uint64_t flags;
    };
    const Row rows[] = {
        // Letters a to z.
        {30, 0x00, 0}, {48, 0x0B, 0}, {46, 0x08, 0}, {32, 0x02, 0}, {18, 0x0E, 0}, {33, 0x03, 0}, {34, 0x05, 0},
        {35, 0x04, 0}, {23, 0x22, 0}, {36, 0x26, 0}, {37, 0x28, 0}, {38, 0x25, 0}, {50, 0x2E, 0}, {49, 0x2D, 0},
        {24, 0x1F, 0}, {25, 0x23, 0}, {16, 0x0C, 0}, {19, 0x0F, 0}, {31, 0x01, 0}, {20, 0x11, 0}, {22, 0x20, 0},
        {47, 0x09, 0}, {17, 0x0D, 0}, {45, 0x07, 0}, {21, 0x10, 0}, {44, 0x06, 0},
        // Digits 1 to 0.
        {2, 0x12, 0}, {3, 0x13, 0}, {4, 0x14, 0}, {5, 0x15, 0}, {6, 0x17, 0}, {7, 0x16, 0}, {8, 0x1A, 0},
        {9, 0x1C, 0}, {10, 0x19, 0}, {11, 0x1D, 0},
        // - = [ ] ; ' ` \ , . / and the ISO key beside left shift.
        {12, 0x1B, 0}, {13, 0x18, 0}, {26, 0x21, 0}, {27, 0x1E, 0}, {39, 0x29, 0}, {40, 0x27, 0}, {41, 0x32, 0},
        {43, 0x2A, 0}, {51, 0x2B, 0}, {52, 0x2F, 0}, {53, 0x2C, 0}, {86, 0x0A, 0},
        // Escape, backspace, tab, return, space; insert and help are help; forward delete.
        {1, 0x35, 0}, {14, 0x33, 0}, {15, 0x30, 0}, {28, 0x24, 0}, {57, 0x31, 0}, {110, 0x72, fn}, {138, 0x72, fn},
        {111, 0x75, fn},
        // Home, end, page up, page down; left, right, down, up.
        {102, 0x73, fn}, {107, 0x77, fn}, {104, 0x74, fn}, {109, 0x79, fn},
        {105, 0x7B, fn | pad}, {106, 0x7C, fn | pad}, {108, 0x7D, fn | pad}, {103, 0x7E, fn | pad},
        // Shift, control, alt (option), super (command), left then right; fn.
        {42, 0x38, shiftFlag}, {54, 0x3C, shiftFlag}, {29, 0x3B, controlFlag}, {97, 0x3E, controlFlag},
        {56, 0x3A, optionFlag}, {100, 0x3D, optionFlag}, {125, 0x37, commandFlag}, {126, 0x36, commandFlag},
        {464, 0x3F, fn},
        // F1 to F20; print screen, scroll lock and pause are F13 to F15.
        {59, 0x7A, fn}, {60, 0x78, fn}, {61, 0x63, fn}, {62, 0x76, fn}, {63, 0x60, fn}, {64, 0x61, fn},
        {65, 0x62, fn}, {66, 0x64, fn}, {67, 0x65, fn}, {68, 0x6D, fn}, {87, 0x67, fn}, {88, 0x6F, fn},
        {183, 0x69, fn}, {184, 0x6B, fn}, {185, 0x71, fn}, {186, 0x6A, fn}, {187, 0x40, fn}, {188, 0x4F, fn},
        {189, 0x50, fn}, {190, 0x5A, fn}, {99, 0x69, fn}, {70, 0x6B, fn}, {119, 0x71, fn},
        // Keypad 0 to 9, . * + - / enter =, num lock (clear), the two keypad commas.
        {82, 0x52, pad}, {79, 0x53, pad}, {80, 0x54, pad}, {81, 0x55, pad}, {75, 0x56, pad}, {76, 0x57, pad},
        {77, 0x58, pad}, {71, 0x59, pad}, {72, 0x5B, pad}, {73, 0x5C, pad}, {83, 0x41, pad}, {55, 0x43, pad},
        {78, 0x45, pad}, {74, 0x4E, pad}, {98, 0x4B, pad}, {96, 0x4C, pad}, {117, 0x51, pad}, {69, 0x47, pad},
        {121, 0x5F, pad}, {95, 0x5F, pad},
        // Mute, volume down, volume up.
        {113, 0x4A, 0}, {114, 0x49, 0}, {115, 0x48, 0},
        // Japanese keyboards: yen, ro, muhenkan (eisu), henkan (kana).
        {124, 0x5D, 0}, {89, 0x5E, 0}, {94, 0x66, 0}, {92, 0x68, 0},
    };
    std::vector<InputEvent> sent;
    // Drives the capture without a view or Qt events, so the codes are the kernel's own, without
    // xOffset.
    InputCapture capture;
    capture.setSend([&](const InputEvent& e) { sent.push_back(e); });
    std::set<uint32_t> mapped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.from);
        // Remembers the codes covered by the table; the loop at the end expects silence from all
        // the others. A key added to the map but not to the table therefore fails there.
        mapped.insert(row.from);
        capture.key(row.from, true);
        capture.key(row.from, false);
        // A modifier's release no longer carries its own flag, while other keys keep theirs: left
        // shift goes down with shiftFlag and up with 0, but F1 has the fn flag both times.
        uint64_t heldOnly = modifierFlag(row.host);
        EXPECT_EQ(std::exchange(sent, {}), (std::vector{hostKey(row.host, true, row.flags),
                                                        hostKey(row.host, false, row.flags & ~heldOnly)}));
    }
    // Caps lock toggles; every other key is unknown to the host.
    mapped.insert(58);
    // Press, release, press: the first press turns the lock on, the release is silent and the
    // second press turns it off, which leaves two events and no lock to colour the loop below.
    capture.key(58, true);
    capture.key(58, false);
    capture.key(58, true);
    EXPECT_EQ(std::exchange(sent, {}), (std::vector{hostKey(57, true, capsLockFlag), hostKey(57, false, 0)}));
    // Goes past 464, the highest code in the table, so unknown codes above the map are tried too.
    for (uint32_t code = 0; code < 600; ++code) {
        if (mapped.contains(code)) continue;
        capture.key(code, true);
        EXPECT_TRUE(sent.empty()) << code;
        // Keeps one unexpected key from failing every code after it.
        sent.clear();
    }
}
