/*
 * Asks the user at the desktop to confirm who they are and reports one boolean. authenticate()
 * creates an Attempt that first runs pkcheck; the exit code either settles the matter or leads to
 * the password prompt, whose input is checked on a worker thread and answered on the main thread.
 * The ways out meet in Attempt::finish(), where the first one to arrive decides. Attempts are
 * children of attempts_ and use the options and the task group of the object that made them.
 */
#include "viewer/computers/SystemOwnerAuthentication.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <utility>

#include "core/platform/Crypto.hpp"
#include "core/platform/OwnPassword.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/computers/OwnerPasswordPrompt.hpp"

namespace kelpo::viewer {

namespace {

enum class PolkitAnswer { authorized, refused, unavailable };

// pkcheck's exit codes: 0 authorised, 1 not authorised, 2 a challenge nobody can answer (no agent),
// 3 dismissed by the user, 126 or 127 an error (no daemon, an action that is not installed).
PolkitAnswer polkitAnswer(int exitCode, QProcess::ExitStatus status) {
    // After a crash the exit code means nothing and must not be read, since a 0 there would pass
    // for authorised.
    if (status != QProcess::NormalExit) return PolkitAnswer::unavailable;
    switch (exitCode) {
    case 0: return PolkitAnswer::authorized;
    case 1:
    case 3: return PolkitAnswer::refused;
    default: return PolkitAnswer::unavailable;
    }
}

}  // namespace

// One request from its start to its reply. pkcheck_ is set while polkit is being asked and prompt_
// while the password prompt is open; during the password check both are empty.
class SystemOwnerAuthentication::Attempt final : public QObject {
public:
    Attempt(const SystemOwnerAuthenticationOptions& options, TaskGroup& checks, const QString& reason, QWidget* parent,
            Reply reply, QObject* owner)
        : QObject(owner), options_(options), checks_(checks), reason_(reason), parent_(parent),
          reply_(std::move(reply)) {
        if (parent != nullptr) connect(parent, &QObject::destroyed, this, [this] { finish(false); });
    }

    void askPolkit() {
        pkcheck_ = new QProcess(this);
        pkcheck_->setProgram(options_.pkcheck);
        pkcheck_->setArguments({"--action-id", options_.actionId, "--process",
                                QString::number(QCoreApplication::applicationPid()), "--allow-user-interaction"});
        pkcheck_->setStandardOutputFile(QProcess::nullDevice());
        pkcheck_->setStandardErrorFile(QProcess::nullDevice());
        // A program that cannot start emits no finished(), so this is the one notice of it. A
        // crash emits both signals and is left to finished().
        connect(pkcheck_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) polkitAnswered(PolkitAnswer::unavailable);
        });
        connect(pkcheck_, &QProcess::finished, this,
                [this](int exitCode, QProcess::ExitStatus status) { polkitAnswered(polkitAnswer(exitCode, status)); });
        pkcheck_->start();
    }

    /// Once: stops what still runs and posts the reply; the attempt then goes.
    void finish(bool authenticated) {
        if (done_) return;
        done_ = true;
        stopPolkit();
        closePrompt();
        // The reply moves into the posted closure, so it runs outside the caller's stack and does
        // not need the attempt, which may be gone by then.
        qtMainExecutor()([reply = std::move(reply_), authenticated] {
            if (reply) reply(authenticated);
        });
        deleteLater();
    }

private:
    void polkitAnswered(PolkitAnswer answer) {
        if (done_ || pkcheck_ == nullptr) return;
        stopPolkit();
        if (answer == PolkitAnswer::unavailable) {
            askPassword();
        } else {
            finish(answer == PolkitAnswer::authorized);
        }
    }

    void stopPolkit() {
        if (pkcheck_ == nullptr) return;
        // The pointer is emptied and the signals are cut before the kill. Otherwise the wait below
        // could deliver finished() for the killed process, which polkitAnswer() reads as
        // unavailable, and a password prompt would open.
        QProcess* process = std::exchange(pkcheck_, nullptr);
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();  // polkit closes its prompt when the caller goes
            process->waitForFinished(1000);  // reaps it; SIGKILL ends it at once
        }
        // This can run inside one of the process's own signals, where a plain delete would destroy
        // the object while it is still emitting.
        process->deleteLater();
    }

    void askPassword() {
        prompt_ = new OwnerPasswordPrompt(
            reason_, [this] { checkPassword(); }, [this] { finish(false); }, parent_);
        prompt_->open();
    }

    void closePrompt() {
        OwnerPasswordPrompt* prompt = std::exchange(prompt_, nullptr);
        if (prompt == nullptr) return;
        prompt->hide();  // not close(): a dialog's close rejects, which would cancel
        prompt->deleteLater();
    }

    void checkPassword() {
        // Made in place and shared with the worker, so no stray copy of the password is left behind.
        auto password = std::make_shared<std::string>();
        prompt_->takePassword(*password);
        closePrompt();
        // Copied, so that the worker touches neither options_ nor the attempt, both of which
        // belong to the main thread.
        auto matches = options_.passwordMatches;
        if (!matches) matches = [](const std::string& typed) { return ownPasswordMatches("kelpo-viewer", typed); };
        // The worker merely carries this pointer. It is tested on the main thread, where attempts
        // are deleted, so the attempt cannot vanish between the test and the call.
        QPointer<Attempt> self(this);
        checks_.start([matches = std::move(matches), password, self](std::stop_token) {
            bool authenticated = false;
            try {
                authenticated = matches(*password);
            } catch (...) {
                // An exception counts as a wrong password, and catching it here makes sure that
                // the wipe below is reached.
                authenticated = false;
            }
            wipe(*password);
            qtMainExecutor()([self, authenticated] {
                // If finish(false) came first, either the pointer is null or done_ is set, and
                // this answer is dropped.
                if (self) self->finish(authenticated);
            });
        });
    }

    // Refers into the owner, which declares its options before attempts_ and so destroys them
    // after the attempts.
    const SystemOwnerAuthenticationOptions& options_;
    TaskGroup& checks_;
    QString reason_;
    QPointer<QWidget> parent_;
    Reply reply_;
    QProcess* pkcheck_ = nullptr;
    QPointer<OwnerPasswordPrompt> prompt_;
    bool done_ = false;
};

SystemOwnerAuthentication::SystemOwnerAuthentication(SystemOwnerAuthenticationOptions options)
    : options_(std::move(options)) {}

// finish() deletes the attempt later, not at once, so the list of children stays intact during the
// loop. The members then go in reverse order of declaration: checks_ waits for its workers,
// attempts_ deletes the attempts, and options_ goes last.
SystemOwnerAuthentication::~SystemOwnerAuthentication() {
    // Every child of attempts_ is an attempt.
    for (QObject* child : attempts_.children()) static_cast<Attempt*>(child)->finish(false);
}

void SystemOwnerAuthentication::authenticate(const QString& reason, QWidget* parent, Reply reply) {
    auto* attempt = new Attempt(options_, checks_, reason, parent, std::move(reply), &attempts_);
    attempt->askPolkit();
}

std::shared_ptr<OwnerAuthentication> OwnerAuthentication::system() {
    return std::make_shared<SystemOwnerAuthentication>();
}

}  // namespace kelpo::viewer
