#pragma once
// Proof that the person at this computer is its owner, asked before another device is given access to
// a computer. The check runs off the main thread or in another process; the window stays responsive.

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace kelpo::viewer {

class OwnerAuthentication {
public:
    /// Runs once, on the main thread: true only when the owner proved who they are. A cancelled prompt,
    /// a wrong password and an unavailable means all give false.
    using Reply = std::function<void(bool authenticated)>;

    virtual ~OwnerAuthentication() = default;

    /// Asks for the owner's authentication; `reason` says what it is for, `parent` is the window a prompt
    /// of the program's own stands over.
    virtual void authenticate(const QString& reason, QWidget* parent, Reply reply) = 0;

    /// The desktop's means: polkit, else the user's own password checked through PAM.
    static std::shared_ptr<OwnerAuthentication> system();
};

}  // namespace kelpo::viewer
