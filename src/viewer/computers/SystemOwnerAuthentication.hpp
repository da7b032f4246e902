#pragma once
// The desktop's owner authentication: polkit's own prompt through pkcheck, and where polkit cannot ask
// (no agent, no daemon, the action not installed, no pkcheck), a password prompt of the program's own
// with the password checked through PAM. Every failure gives false.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "core/platform/TaskGroup.hpp"
#include "viewer/computers/OwnerAuthentication.hpp"

namespace kelpo::viewer {

struct SystemOwnerAuthenticationOptions {
    /// polkit's checking program.
    QString pkcheck = QStringLiteral("/usr/bin/pkcheck");
    /// The polkit action installed with the program.
    QString actionId = QStringLiteral("com.getkelpo.viewer.approve-device");
    /// Checks the user's own password; runs on a worker thread and must not keep it. Empty: the PAM
    /// service "kelpo-viewer".
    std::function<bool(const std::string& password)> passwordMatches;
};

/// Main thread only. Each `authenticate` is one attempt of its own: pkcheck for the action, on this
/// process; exit 0 gives true, 1 (not authorised) and 3 (dismissed) false, anything else (2: no agent,
/// 126/127: no daemon or unknown action, a crash, no program) the password prompt over `parent`. Its
/// Cancel gives false; OK hands the password to `passwordMatches` on a worker thread.
///
/// The reply is always posted to the event loop and runs exactly once: with false as soon as `parent`
/// is destroyed or this object is, which kill pkcheck, close the prompt and drop a password check's
/// late answer. The destructor waits for a password check under way (PAM takes up to a few seconds).
class SystemOwnerAuthentication final : public OwnerAuthentication {
public:
    explicit SystemOwnerAuthentication(SystemOwnerAuthenticationOptions options = {});
    ~SystemOwnerAuthentication() override;
    SystemOwnerAuthentication(const SystemOwnerAuthentication&) = delete;
    SystemOwnerAuthentication& operator=(const SystemOwnerAuthentication&) = delete;

    void authenticate(const QString& reason, QWidget* parent, Reply reply) override;

private:
    class Attempt;

    SystemOwnerAuthenticationOptions options_;
    QObject attempts_;  // parent of the attempts under way
    TaskGroup checks_;  // password checks; joined before the attempts go
};

}  // namespace kelpo::viewer
