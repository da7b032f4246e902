// The incoming flow: approving another device of the account for a computer this device knows.
#include "core/account/AccountModel.hpp"

#include <condition_variable>
#include <mutex>

#include "core/connection/Identity.hpp"
#include "core/platform/Overloaded.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {

/// The first known host whose fingerprint is the request's (its hex text in any letter case).
std::optional<KnownHost> hostOf(const AccessRequest& request, const std::vector<KnownHost>& hosts) {
    std::optional<Bytes> fingerprint = fromHex(request.hostFingerprint);
    if (!fingerprint) return std::nullopt;
    for (const KnownHost& host : hosts) {
        if (host.hostFingerprint == *fingerprint) return host;
    }
    return std::nullopt;
}

/// Finishes the request as not approved; the outcome is ignored.
void declineQuietly(AccountClient& client, const std::string& id, std::stop_token stop) noexcept {
    try {
        client.finish(id, false, std::move(stop));
    } catch (...) {
        // The outcome is ignored.
    }
}

/// The request with the names another device or the service chose, cleaned for display.
AccessRequest cleaned(AccessRequest request) {
    request.hostName = sanitizedName(request.hostName);
    if (request.requesterName) request.requesterName = sanitizedName(*request.requesterName);
    if (request.approverName) request.approverName = sanitizedName(*request.approverName);
    return request;
}

}  // namespace

/// The answer to one PIN question, given once on the main thread and awaited by the delivering thread.
struct AccountModel::PINAnswer {
    void give(std::optional<std::string> pin) {
        std::lock_guard lock(mutex);
        if (!value) value = std::move(pin);
        cv.notify_all();
    }
    /// The answer; nothing when `stop` comes first.
    std::optional<std::string> wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        if (!cv.wait(lock, stop, [&] { return value.has_value(); })) return std::nullopt;
        return *value;
    }

    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<std::optional<std::string>> value;
};

void AccountModel::checkIncoming(Done done, Finish failed) {
    if (incoming_) return done();
    auto hosts = std::make_shared<std::vector<KnownHost>>(setup_.knownHosts());
    auto pending = std::make_shared<std::vector<AccessRequest>>();
    background([client = client_, pending](std::stop_token stop) { *pending = client->pendingRequests(stop); },
               [this, hosts, pending, done, failed](std::exception_ptr failure) {
                   if (failure) return failed(failure);
                   // Checked again: a flow may have been shown while the list was fetched.
                   if (!incoming_) {
                       for (const AccessRequest& request : *pending) {
                           if (request.status != "pending" || dismissed_.contains(request.id)) continue;
                           if (!hostOf(request, *hosts)) continue;
                           setIncoming(incoming::Ask{cleaned(request)});
                           break;
                       }
                   }
                   done();
               });
}

void AccountModel::setIncoming(std::optional<Incoming> state) {
    incoming_ = std::move(state);
    changed();
}

template <class T>
const T* AccountModel::current() const {
    return incoming_ ? std::get_if<T>(&*incoming_) : nullptr;
}

template <class T>
const T* AccountModel::shown(const std::string& id) const {
    const T* state = current<T>();
    return state && state->request.id == id ? state : nullptr;
}

std::optional<KnownHost> AccountModel::knownHostOf(const AccessRequest& request) const {
    return hostOf(request, setup_.knownHosts());
}

void AccountModel::cancelIncoming() {
    if (incomingTask_) incomingTask_->request_stop();
    if (grantPINAnswer_) answerGrantPIN(std::nullopt);
}

void AccountModel::notNow() {
    if (const auto* ask = current<incoming::Ask>()) dismissed_.insert(ask->request.id);
    cancelIncoming();
    setIncoming(std::nullopt);
}

void AccountModel::startApproval() {
    const incoming::Ask* ask = current<incoming::Ask>();
    std::optional<KnownHost> host = ask ? knownHostOf(ask->request) : std::nullopt;
    if (!host) return;
    AccessRequest request = ask->request;
    setIncoming(incoming::Preparing{request});
    dismissed_.insert(request.id);
    Flow flow;
    incomingTask_ = flow;
    auto prepared = std::make_shared<AccessApprover::Prepared>();
    background(
        [client = client_, request, host = *host, prepared, options = setup_.flows.approver](std::stop_token stop) {
            *prepared = AccessApprover::prepare(request, host, *client, stop, options);
        },
        [this, flow, request, prepared](std::exception_ptr failure) {
            if (flow.stop_requested() || !shown<incoming::Preparing>(request.id)) return;
            if (failure) return setIncoming(incoming::Failed{errorText(failure)});
            setIncoming(incoming::Confirm{request, prepared->code, prepared->grant});
        },
        flow);
}

void AccountModel::approve() {
    const incoming::Confirm* confirm = current<incoming::Confirm>();
    std::optional<KnownHost> host = confirm ? knownHostOf(confirm->request) : std::nullopt;
    if (!host) return;
    AccessRequest request = confirm->request;
    GrantMessage grant = confirm->grant;
    setIncoming(incoming::Granting{request});
    Flow flow;
    incomingTask_ = flow;

    // Applied while this request or nothing is shown: a closed flow still learns the outcome, a
    // newer request is never replaced.
    std::string delivered = approvalName(grant.name) + " can now use " + sanitizedName(host->name) + ".";
    auto report = [this, id = request.id, delivered](std::exception_ptr failure) {
        if (incoming_ && !shown<incoming::Granting>(id)) return;
        if (failure) return setIncoming(incoming::Failed{errorText(failure)});
        setIncoming(incoming::Done{delivered});
    };
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        identity = setup_.identity();
    } catch (...) {
        background([client = client_, id = request.id](std::stop_token stop) { declineQuietly(*client, id, stop); },
                   [report, failure = std::current_exception()](std::exception_ptr) { report(failure); });
        return;
    }

    // The delivery and the finish run on the model's own stop only: closing the flow neither ends the
    // delivery nor turns an accepted grant into a refusal; it only answers an open PIN question.
    std::weak_ptr<AccountModel> weak = weak_from_this();
    background(
        [client = client_, id = request.id, grant, host = *host, identity, weak, flow, main = setup_.main,
         options = setup_.flows.delivery](std::stop_token stop) {
            std::string name = sanitizedName(host.name);
            HostGrant::PINPrompt pin = [&](const std::optional<std::string>& problem) {
                auto answer = std::make_shared<PINAnswer>();
                main([weak, flow, name, problem, answer] {
                    auto self = weak.lock();
                    if (!self) return answer->give(std::nullopt);
                    self->askGrantPIN(flow, name, problem, answer);
                });
                return answer->wait(stop);
            };
            bool accepted = false;
            try {
                HostGrant::send(grant, host, *identity, pin, options, stop);
                accepted = true;
                client->finish(id, true, stop);
            } catch (...) {
                if (!accepted) declineQuietly(*client, id, stop);
                throw;
            }
        },
        report);
}

void AccountModel::askGrantPIN(const Flow& flow, std::string host, std::optional<std::string> problem,
                               std::shared_ptr<PINAnswer> answer) {
    // A question of a flow that is no longer shown is answered with nothing at once.
    if (flow.stop_requested() || !incoming_ || !std::holds_alternative<incoming::Granting>(*incoming_)) {
        return answer->give(std::nullopt);
    }
    if (grantPINAnswer_) grantPINAnswer_->give(std::nullopt);  // a newer question ends the open one
    grantPINAnswer_ = std::move(answer);
    grantPIN_ = GrantPIN{std::move(host), std::move(problem)};
    changed();
}

void AccountModel::answerGrantPIN(std::optional<std::string> pin) {
    grantPIN_.reset();
    if (grantPINAnswer_) grantPINAnswer_->give(std::move(pin));
    grantPINAnswer_.reset();
    changed();
}

void AccountModel::deny() {
    std::optional<AccessRequest> request;
    if (incoming_) {
        std::visit(Overloaded{
                       [&](const incoming::Ask& state) { request = state.request; },
                       [&](const incoming::Preparing& state) { request = state.request; },
                       [&](const incoming::Confirm& state) { request = state.request; },
                       [](const auto&) {},
                   },
                   *incoming_);
    }
    cancelIncoming();
    setIncoming(std::nullopt);
    if (!request) return;
    dismissed_.insert(request->id);
    background([client = client_, id = request->id](std::stop_token stop) { declineQuietly(*client, id, stop); },
               [](std::exception_ptr) {});
}

void AccountModel::closeIncoming() {
    cancelIncoming();
    setIncoming(std::nullopt);
}

}  // namespace kelpo
