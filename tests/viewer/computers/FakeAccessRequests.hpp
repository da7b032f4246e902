#pragma once
// Request flows held in plain fields, for showing each state of the request sheets: tests set a state
// and call changed(); the operations the sheets call are recorded in order. Like the account model, each
// operation changes its state and notifies synchronously, and only then reads its arguments: were they
// taken by reference, this would read sheet state that the redraw has dropped.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "viewer/computers/AccessRequests.hpp"
#include "viewer/computers/OwnerAuthentication.hpp"

namespace kelpo::test {

class FakeAccessRequests final : public viewer::AccessRequests {
public:
    size_t observe(std::function<void()> observer) override {
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void unobserve(size_t key) override { observers_.erase(key); }
    void changed() {
        auto observers = observers_;
        for (auto& [key, observer] : observers) observer();
    }

    const std::optional<AccountModel::Outgoing>& outgoing() const override { return outgoingState; }
    bool busy() const override { return busyState; }
    const std::optional<std::string>& emailError() const override { return emailErrorText; }
    std::optional<std::string> namesakeWarning(const AccountComputer&) const override { return namesake; }
    void sendEmailCode(AccountComputer computer) override {
        if (!computer.fingerprintData()) return;
        emailErrorText.reset();
        busyState = true;
        changed();
        record("sendEmailCode", computer);
    }
    void requestAccess(AccountComputer computer) override {
        outgoingState = outgoing::Waiting{computer.name};
        changed();
        record("requestAccess", computer);
    }
    void verifyEmailCode(std::string code) override {
        emailErrorText.reset();
        busyState = true;
        changed();
        calls.push_back("verifyEmailCode " + code);
    }
    void cancelRequest() override {
        calls.push_back("cancelRequest");
        outgoingState.reset();
        emailErrorText.reset();
        busyState = false;
        changed();
    }

    const std::optional<AccountModel::Incoming>& incoming() const override { return incomingState; }
    const std::optional<AccountModel::GrantPIN>& grantPIN() const override { return grantPINState; }
    void notNow() override { closing("notNow"); }
    void startApproval() override {
        calls.push_back("startApproval");
        if (const auto* ask = incomingState ? std::get_if<incoming::Ask>(&*incomingState) : nullptr) {
            AccessRequest request = ask->request;
            incomingState = incoming::Preparing{request};
            changed();
        }
    }
    void approve() override {
        calls.push_back("approve");
        if (const auto* confirm = incomingState ? std::get_if<incoming::Confirm>(&*incomingState) : nullptr) {
            AccessRequest request = confirm->request;
            incomingState = incoming::Granting{request};
            changed();
        }
    }
    void answerGrantPIN(std::optional<std::string> pin) override {
        grantPINState.reset();
        changed();
        calls.push_back(pin ? "answerGrantPIN [" + *pin + "]" : "answerGrantPIN none");
    }
    void deny() override { closing("deny"); }
    void closeIncoming() override { closing("closeIncoming"); }

    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

    std::optional<AccountModel::Outgoing> outgoingState;
    bool busyState = false;
    std::optional<std::string> emailErrorText;
    std::optional<std::string> namesake;
    std::optional<AccountModel::Incoming> incomingState;
    std::optional<AccountModel::GrantPIN> grantPINState;
    std::vector<std::string> calls;

private:
    /// Copies the computer, as the model copies it into its task.
    void record(const char* call, AccountComputer computer) {
        calls.push_back(std::string(call) + " " + computer.name);
    }
    void closing(const char* call) {
        calls.push_back(call);
        incomingState.reset();
        grantPINState.reset();
        changed();
    }

    std::map<size_t, std::function<void()>> observers_;
    size_t next_ = 0;
};

/// An owner authentication that keeps each request until the test answers it.
class HeldAuthentication final : public viewer::OwnerAuthentication {
public:
    void authenticate(const QString& reason, QWidget*, Reply reply) override {
        reasons.push_back(reason);
        pending.push_back(std::move(reply));
    }
    /// Answers the oldest request.
    void answer(bool authenticated) {
        Reply reply = std::move(pending.front());
        pending.erase(pending.begin());
        reply(authenticated);
    }

    std::vector<QString> reasons;
    std::vector<Reply> pending;
};

}  // namespace kelpo::test
