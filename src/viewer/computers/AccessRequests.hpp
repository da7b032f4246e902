#pragma once
// What the outgoing- and incoming-request sheets see and call of the account model: its two request
// flows. The sheets hold this interface so that each state can be shown without running a flow.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/account/AccountModel.hpp"

namespace kelpo::viewer {

class AccessRequests {
public:
    virtual ~AccessRequests() = default;

    /// Calls `observer` after every change of the model; returns a key for `unobserve`. The operations
    /// notify synchronously, before they are done, and take their arguments by value: an observer may
    /// drop what the caller passed in.
    virtual size_t observe(std::function<void()> observer) = 0;
    virtual void unobserve(size_t key) = 0;

    // Getting access to a computer of the account.
    virtual const std::optional<AccountModel::Outgoing>& outgoing() const = 0;
    virtual bool busy() const = 0;
    virtual const std::optional<std::string>& emailError() const = 0;
    virtual std::optional<std::string> namesakeWarning(const AccountComputer& computer) const = 0;
    virtual void sendEmailCode(AccountComputer computer) = 0;
    virtual void requestAccess(AccountComputer computer) = 0;
    virtual void verifyEmailCode(std::string code) = 0;
    virtual void cancelRequest() = 0;

    // Approving another device of the account.
    virtual const std::optional<AccountModel::Incoming>& incoming() const = 0;
    virtual const std::optional<AccountModel::GrantPIN>& grantPIN() const = 0;
    virtual void notNow() = 0;
    virtual void startApproval() = 0;
    virtual void approve() = 0;
    virtual void answerGrantPIN(std::optional<std::string> pin) = 0;
    virtual void deny() = 0;
    virtual void closeIncoming() = 0;

    /// The flows of `account`.
    static std::shared_ptr<AccessRequests> of(std::shared_ptr<AccountModel> account);
};

}  // namespace kelpo::viewer
