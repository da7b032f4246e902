/*
 * Tests the owner authentication with a shell script in the place of pkcheck and a password check
 * that accepts one fixed text. Each test makes an authentication, starts a request, turns the
 * event loop until the reply arrives, then lets the remaining events run and checks that exactly
 * one reply came. The script leaves its arguments and process id in files of the test's folder,
 * and the password check leaves what it was given in fields guarded by a mutex, since it runs on
 * another thread.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/TempFolder.hpp"
#include "viewer/computers/OwnerPasswordPrompt.hpp"
#include "viewer/computers/SystemOwnerAuthentication.hpp"

using namespace kelpo;
using namespace kelpo::viewer;

namespace {

// The prompt's text must contain this, so the test can tell that the reason reaches the person who
// is asked.
const QString reason = "give another device access to your computer";

// Counts replies where a flag would do for one, so that a second reply shows up as 2.
struct Outcome {
    int calls = 0;
    bool authenticated = false;
};

// Replies arrive through the event loop, so waiting has to keep it turning. Each turn waits at
// most 20 ms, because some conditions, such as a file written by the script, change without any
// event. Returns false after ten seconds, so a missing reply fails the test and does not hang it.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs what is still queued, deferred deletions included, so a second reply would have arrived.
void settle() {
    // Deferred deletions are sent explicitly because processEvents alone can leave them queued.
    // Several rounds are made since handling one event may queue another.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Delivered directly and handled before the call returns, so the target needs no keyboard focus.
void press(QWidget* target, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
}

// pkcheck is a script of the test's own; the password check knows one password.
class OwnerAuthenticationTest : public ::testing::Test {
protected:
    /// A pkcheck that records its arguments and its process id, then runs `body`.
    QString fakePkcheck(const std::string& body) {
        const auto path = folder / "pkcheck";
        // The stream is a temporary that closes at the end of this statement; a script still open
        // for writing could not be run. The records are written before the body, so they exist
        // even when the body never returns.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (folder / "arguments") << "\necho $$ > "
                            << (folder / "pid") << "\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return QString::fromStdString(path.string());
    }

    // Gives an empty string while the file does not exist, which lets a test wait for the script
    // to have started.
    std::string recorded(const char* name) {
        QFile file(QString::fromStdString((folder / name).string()));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // The password check captures the fixture, so the authentication must not outlive it.
    std::unique_ptr<SystemOwnerAuthentication> make(const QString& pkcheck) {
        SystemOwnerAuthenticationOptions options;
        options.pkcheck = pkcheck;
        options.passwordMatches = [this](const std::string& typed) {
            std::shared_future<void> wait;
            {
                // The lock is released before the wait below. Held any longer, it would block a
                // test that wants the mutex while the check is being kept waiting.
                std::lock_guard lock(mutex);
                checked = typed;
                checkThread = std::this_thread::get_id();
                wait = hold;
            }
            // A default-made future is not valid, so the check waits just in the test that sets
            // hold.
            if (wait.valid()) wait.wait();
            // The spaces belong to the password: trimming anywhere on the way would make the right
            // one fail.
            return typed == "  right horse ";
        };
        return std::make_unique<SystemOwnerAuthentication>(options);
    }

    // The reply shares ownership of the outcome, so a late reply still has somewhere to write
    // after the test has let go of it.
    std::shared_ptr<Outcome> start(OwnerAuthentication& authentication, QWidget* over) {
        auto outcome = std::make_shared<Outcome>();
        authentication.authenticate(reason, over, [outcome](bool authenticated) {
            ++outcome->calls;
            outcome->authenticated = authenticated;
        });
        return outcome;
    }

    // Looks among the children of the window the request was made over. Gives null when no prompt
    // was created in time, so callers assert before using it.
    OwnerPasswordPrompt* waitForPrompt(QWidget& over) {
        OwnerPasswordPrompt* prompt = nullptr;
        pumpUntil([&] {
            prompt = over.findChild<OwnerPasswordPrompt*>();
            return prompt != nullptr && prompt->isVisible();
        });
        return prompt;
    }

    test::TempFolder folder;
    QWidget parent;
    // Held by the password check while it writes the next two fields and copies hold, because it
    // runs off the main thread.
    std::mutex mutex;
    std::string checked;
    std::thread::id checkThread;
    std::shared_future<void> hold;  // when set, the password check waits for it
};

}  // namespace

TEST_F(OwnerAuthenticationTest, PolkitsAnswerDecidesWithoutAPromptOfOurs) {
    for (auto [exitCode, authenticated] : {std::pair{0, true}, {1, false}, {3, false}}) {
        SCOPED_TRACE(exitCode);
        auto authentication = make(fakePkcheck("exit " + std::to_string(exitCode)));
        auto outcome = start(*authentication, &parent);
        EXPECT_EQ(outcome->calls, 0);  // never inside authenticate
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->authenticated, authenticated);
        EXPECT_EQ(parent.findChild<OwnerPasswordPrompt*>(), nullptr);
        // The script prints one argument per line, so this pins their number and order, and that
        // the process named to polkit is this one.
        EXPECT_EQ(recorded("arguments"), "--action-id\ncom.getkelpo.viewer.approve-device\n--process\n" +
                                             std::to_string(QCoreApplication::applicationPid()) +
                                             "\n--allow-user-interaction\n");
    }
    // No round reached the password check: a refusal by polkit is final and does not fall back to
    // a password.
    EXPECT_TRUE(checked.empty());
}

TEST_F(OwnerAuthenticationTest, WithoutPolkitItsOwnPromptAsksAndCancellingRefuses) {
    const struct {
        const char* name;
        QString pkcheck;
        int key;  // 0: the Cancel button
    } cases[] = {
        {"no agent", fakePkcheck("exit 2"), Qt::Key_Escape},
        {"no daemon", fakePkcheck("exit 126"), 0},
        {"action not installed", fakePkcheck("exit 127"), Qt::Key_Escape},
        {"crashed", fakePkcheck("kill -SEGV $$"), 0},
        {"no pkcheck", QString::fromStdString((folder / "absent").string()), Qt::Key_Escape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto authentication = make(c.pkcheck);
        auto outcome = start(*authentication, &parent);
        OwnerPasswordPrompt* prompt = waitForPrompt(parent);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(prompt->findChild<QLabel*>()->text().contains(reason));
        EXPECT_EQ(prompt->field()->echoMode(), QLineEdit::Password);
        // An open prompt is no answer yet; the reply must wait for the person.
        EXPECT_EQ(outcome->calls, 0);
        if (c.key != 0) {
            press(prompt->field(), c.key);
        } else {
            prompt->cancelButton()->click();
        }
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->authenticated);
        // The prompt must be deleted and not just hidden, or the next round's search would find
        // the old one.
        EXPECT_EQ(parent.findChild<OwnerPasswordPrompt*>(), nullptr);
    }
    EXPECT_TRUE(checked.empty());
}

TEST_F(OwnerAuthenticationTest, ThePasswordIsCheckedOffTheMainThreadAsTyped) {
    // One authentication serves both rounds, so a refused password must leave it ready for another
    // request.
    auto authentication = make(fakePkcheck("exit 2"));
    for (auto [typed, authenticated] : {std::pair{"right horse", false}, {"  right horse ", true}}) {
        SCOPED_TRACE(typed);
        auto outcome = start(*authentication, &parent);
        OwnerPasswordPrompt* prompt = waitForPrompt(parent);
        ASSERT_NE(prompt, nullptr);
        EXPECT_FALSE(prompt->okButton()->isEnabled());
        press(prompt->field(), Qt::Key_Return);  // nothing to send yet
        prompt->field()->setText(typed);
        EXPECT_TRUE(prompt->okButton()->isEnabled());
        press(prompt->field(), Qt::Key_Return);
        // The field is emptied as soon as the password is sent, before any result is known.
        EXPECT_TRUE(prompt->field()->text().isEmpty());
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->authenticated, authenticated);
        std::lock_guard lock(mutex);
        // Compared with the spaces included, and under the lock because another thread wrote it.
        EXPECT_EQ(checked, typed);
        EXPECT_NE(checkThread, std::this_thread::get_id());
    }
}

TEST_F(OwnerAuthenticationTest, RefusesOnceWhenTheWindowOrTheAuthenticationGoes) {
    {  // the owner goes while polkit's prompt is up: pkcheck is killed
        // With exec the sleep takes over the shell's process, so the recorded id is that of the
        // process that must be killed and no child is left behind.
        auto authentication = make(fakePkcheck("exec sleep 30"));
        auto outcome = start(*authentication, &parent);
        // Waits until the script really runs; otherwise the reset could come before there is a
        // process to kill.
        ASSERT_TRUE(pumpUntil([&] { return !recorded("pid").empty(); }));
        const pid_t pkcheck = std::stoi(recorded("pid"));
        authentication.reset();
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->authenticated);
        // Signal 0 sends nothing and just asks whether the process exists. An ended process that
        // nobody has waited for would still count as existing, so this also shows that it was
        // reaped.
        EXPECT_NE(::kill(pkcheck, 0), 0);
    }
    auto authentication = make(fakePkcheck("exit 2"));
    {  // the window goes while our prompt is up
        auto window = std::make_unique<QWidget>();
        auto outcome = start(*authentication, window.get());
        ASSERT_NE(waitForPrompt(*window), nullptr);
        // Takes the prompt with it, as its child. The request must still be answered, with a
        // refusal.
        window.reset();
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->authenticated);
    }
    {  // the window goes while the right password is being checked: its late answer is dropped
        std::promise<void> release;
        {
            std::lock_guard lock(mutex);
            // Set before the request starts, so the check finds it and stays blocked until the
            // promise is fulfilled.
            hold = release.get_future().share();
        }
        auto window = std::make_unique<QWidget>();
        auto outcome = start(*authentication, window.get());
        OwnerPasswordPrompt* prompt = waitForPrompt(*window);
        ASSERT_NE(prompt, nullptr);
        prompt->field()->setText("  right horse ");
        prompt->okButton()->click();
        window.reset();
        // The check is still held here, so this reply can come only from the window's going.
        ASSERT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        // Must come before the reset, which waits for the check: the other way round, both would
        // wait forever. The check then returns true, and the count below shows that this result is
        // not passed on.
        release.set_value();
        authentication.reset();  // waits for the check
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->authenticated);
    }
}
