/*
 * Puts the account model behind the interface that the request sheets hold. The adapter has no
 * state of its own beyond a shared pointer: operations, observers and getters go straight to the
 * model, so what a sheet reads after a notification is the model's current state. The factory at
 * the end is the way to get one, since the class itself is local to this file.
 */
#include "viewer/computers/AccessRequests.hpp"

namespace kelpo::viewer {
namespace {

class AccountRequests final : public AccessRequests {
public:
    explicit AccountRequests(std::shared_ptr<AccountModel> account) : account_(std::move(account)) {}

    // The key is the model's own, so it is valid for `unobserve` on the same model and means
    // nothing to another one.
    size_t observe(std::function<void()> observer) override { return account_->observe(std::move(observer)); }
    void unobserve(size_t key) override { account_->unobserve(key); }

    // Hands out a reference into the model, not a snapshot: what it refers to can change with the
    // next operation.
    const std::optional<AccountModel::Outgoing>& outgoing() const override { return account_->outgoing(); }
    bool busy() const override { return account_->busy(); }
    const std::optional<std::string>& emailError() const override { return account_->emailError(); }
    std::optional<std::string> namesakeWarning(const AccountComputer& computer) const override {
        return account_->namesakeWarning(computer);
    }
    void sendEmailCode(AccountComputer computer) override { account_->sendEmailCode(std::move(computer)); }
    void requestAccess(AccountComputer computer) override { account_->requestAccess(std::move(computer)); }
    void verifyEmailCode(std::string code) override { account_->verifyEmailCode(std::move(code)); }
    void cancelRequest() override { account_->cancelRequest(); }

    const std::optional<AccountModel::Incoming>& incoming() const override { return account_->incoming(); }
    const std::optional<AccountModel::GrantPIN>& grantPIN() const override { return account_->grantPIN(); }
    void notNow() override { account_->notNow(); }
    void startApproval() override { account_->startApproval(); }
    void approve() override { account_->approve(); }
    void answerGrantPIN(std::optional<std::string> pin) override { account_->answerGrantPIN(std::move(pin)); }
    void deny() override { account_->deny(); }
    void closeIncoming() override { account_->closeIncoming(); }

private:
    // Shared ownership keeps the model alive for as long as a sheet holds this adapter.
    std::shared_ptr<AccountModel> account_;
};

}  // namespace

std::shared_ptr<AccessRequests> AccessRequests::of(std::shared_ptr<AccountModel> account) {
    return std::make_shared<AccountRequests>(std::move(account));
}

}  // namespace kelpo::viewer
