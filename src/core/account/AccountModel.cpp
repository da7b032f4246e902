#include "core/account/AccountModel.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/connection/Identity.hpp"
#include "core/platform/Locale.hpp"
#include "core/platform/Overloaded.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ViewerPairing.hpp"

namespace kelpo {

void AccountModel::printToStandardError(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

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

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::shared_ptr<AccountModel> AccountModel::make(Setup setup) {
    return std::shared_ptr<AccountModel>(new AccountModel(std::move(setup)));
}

AccountModel::AccountModel(Setup setup)
    : setup_(std::move(setup)), client_(std::make_shared<AccountClient>(setup_.directory, setup_.endpoint)) {
    if (auto session = client_->session()) signIn_ = SignIn::signedIn(session->email);
}

AccountModel::~AccountModel() = default;

size_t AccountModel::observe(std::function<void()> observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void AccountModel::unobserve(size_t key) { observers_.erase(key); }

void AccountModel::changed() {
    auto observers = observers_;  // an observer may unsubscribe
    for (auto& [key, observer] : observers) observer();
}

void AccountModel::setSignIn(SignIn signIn) {
    signIn_ = std::move(signIn);
    changed();
}

void AccountModel::setComputers(std::vector<AccountComputer> computers) {
    computers_ = std::move(computers);
    changed();
}

void AccountModel::setBusy(bool busy) {
    busy_ = busy;
    changed();
}

void AccountModel::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    changed();
}

void AccountModel::background(std::function<void(std::stop_token)> work, Finish then, Flow flow) {
    std::weak_ptr<AccountModel> weak = weak_from_this();
    MainExecutor main = setup_.main;
    tasks_.start([work = std::move(work), then = std::move(then), weak, main, flow](std::stop_token group) mutable {
        std::exception_ptr failure;
        {
            std::stop_callback chained(group, [flow]() mutable { flow.request_stop(); });
            try {
                work(flow.get_token());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (group.stop_requested()) return;  // the model is going away
        main([weak, then = std::move(then), failure] {
            if (auto self = weak.lock()) then(failure);
        });
    });
}

void AccountModel::signInStep(std::function<void(Finish)> body, Done done) {
    setBusy(true);
    setError(std::nullopt);
    body([this, done = std::move(done)](std::exception_ptr failure) {
        if (failure) setError(errorText(failure));
        setBusy(false);
        if (done) done();
    });
}

void AccountModel::sendCode(const std::string& email, Done done) {
    std::string address = lowercased(trimmedWhitespace(email));
    signInStep(
        [this, address](Finish finish) {
            background([client = client_, address](std::stop_token stop) { client->startSignIn(address, stop); },
                       [this, address, finish](std::exception_ptr failure) {
                           if (!failure) setSignIn(SignIn::codeSent(address));
                           finish(failure);
                       });
        },
        std::move(done));
}

void AccountModel::verify(const std::string& code, Done done) {
    if (signIn_.state != SignIn::State::codeSent) {
        if (done) done();
        return;
    }
    std::string email = signIn_.email;
    signInStep(
        [this, email, code](Finish finish) {
            std::shared_ptr<const DeviceIdentity> identity;
            try {
                identity = setup_.identity();
            } catch (...) {
                finish(std::current_exception());
                return;
            }
            background(
                [client = client_, email, code, name = setup_.deviceName, platform = setup_.platform,
                 identity](std::stop_token stop) { client->finishSignIn(email, code, name, platform, *identity, stop); },
                [this, email, finish](std::exception_ptr failure) {
                    if (failure) return finish(failure);
                    auto session = client_->session();
                    setSignIn(SignIn::signedIn(session ? session->email : email));
                    sendPushToken([this, finish] { refresh([finish] { finish(nullptr); }); });
                });
        },
        std::move(done));
}

void AccountModel::cancelSignIn() {
    auto session = client_->session();
    setSignIn(session ? SignIn::signedIn(session->email) : SignIn::signedOut());
    setError(std::nullopt);
}

void AccountModel::signOut(Done done) {
    if (grantPINAnswer_) answerGrantPIN(std::nullopt);  // the delivery must not wait for a prompt now gone
    background([client = client_](std::stop_token stop) { client->signOut(stop); },
               [this, done = std::move(done)](std::exception_ptr) {
                   setSignIn(SignIn::signedOut());
                   setComputers({});
                   setIncoming(std::nullopt);
                   if (done) done();
               });
}

void AccountModel::refresh(Done done) {
    if (!client_->session()) {
        if (done) done();
        return;
    }
    auto finished = std::make_shared<Done>(std::move(done));
    auto failed = [this, finished](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AccountError& e) {
            // A refused token signs out, unless a newer sign-in already holds the client.
            if (e.kind() == AccountError::Kind::notSignedIn && !client_->session()) {
                setSignIn(SignIn::signedOut());
                setComputers({});
            }
        } catch (...) {
            // Dropped: the next refresh tries again.
        }
        if (*finished) (*finished)();
    };
    auto fetched = std::make_shared<std::vector<AccountComputer>>();
    background([client = client_, fetched](std::stop_token stop) { *fetched = client->computers(stop); },
               [this, fetched, finished, failed](std::exception_ptr failure) {
                   if (failure) return failed(failure);
                   setComputers(std::move(*fetched));
                   checkIncoming(
                       [finished] {
                           if (*finished) (*finished)();
                       },
                       failed);
               });
}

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

void AccountModel::setPushToken(std::optional<PushToken> token) {
    pushToken_ = std::move(token);
    sendPushToken({});
}

void AccountModel::sendPushToken(Done done) {
    if (!pushToken_ || !client_->session()) {
        if (done) done();
        return;
    }
    background([client = client_, token = *pushToken_](std::stop_token stop) {
                   client->registerPush(token.token, token.sandbox, stop);
               },
               [done = std::move(done)](std::exception_ptr) {
                   if (done) done();  // failures are dropped
               });
}

std::vector<AccountComputer> AccountModel::unpairedComputers() const {
    std::set<Bytes> known;
    for (const KnownHost& host : setup_.knownHosts()) known.insert(host.hostFingerprint);
    std::vector<AccountComputer> unpaired;
    for (const AccountComputer& computer : computers_) {
        std::optional<Bytes> fingerprint = computer.fingerprintData();
        if (!fingerprint || known.contains(*fingerprint)) continue;
        if (ownFingerprint_ && *ownFingerprint_ == *fingerprint) continue;
        unpaired.push_back(computer);
    }
    return unpaired;
}

std::optional<AccountComputer> AccountModel::computer(const KnownHost& host) const {
    for (const AccountComputer& computer : computers_) {
        if (computer.fingerprintData() == host.hostFingerprint) return computer;
    }
    return std::nullopt;
}

// Outgoing flow.

void AccountModel::setOutgoing(std::optional<Outgoing> state) {
    outgoing_ = std::move(state);
    changed();
}

void AccountModel::setEmailError(std::optional<std::string> error) {
    emailError_ = std::move(error);
    changed();
}

AccountModel::Flow AccountModel::startOutgoing() {
    if (outgoingTask_) outgoingTask_->request_stop();
    Flow flow;
    outgoingTask_ = flow;
    return flow;
}

void AccountModel::setBusyUnlessSuperseded(const Flow& flow) {
    if (outgoingTask_ && *outgoingTask_ == flow) setBusy(false);
}

void AccountModel::failOutgoing(const char* line, const std::string& text) {
    setup_.printLine(line + text);
    setOutgoing(outgoing::Failed{text});
}

bool AccountModel::takeHost(const KnownHost& host, const char* refusedLine, const char* failedLine) {
    try {
        ViewerPairing::addingAccountHost(host, setup_.knownHosts());
    } catch (const std::exception& refusal) {
        failOutgoing(refusedLine, refusal.what());
        return false;
    }
    if (std::optional<std::string> problem = setup_.addHost(host)) {
        failOutgoing(failedLine, *problem);
        return false;
    }
    return true;
}

void AccountModel::getAccess(const AccountComputer& computer) {
    if (!computer.emailApproval) return requestAccess(computer);
    if (outgoingTask_) outgoingTask_->request_stop();
    setEmailError(std::nullopt);
    setOutgoing(outgoing::Choose{computer});
}

void AccountModel::requestAccess(const AccountComputer& computer) {
    Flow flow = startOutgoing();
    const std::string name = sanitizedName(computer.name);
    setOutgoing(outgoing::Waiting{name});
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        identity = setup_.identity();
    } catch (...) {
        return failOutgoing("access request failed: ", errorText(std::current_exception()));
    }
    std::weak_ptr<AccountModel> weak = weak_from_this();
    std::function<void(const AccessRequester::Step&)> step = [weak, flow, name](const AccessRequester::Step& reported) {
        auto self = weak.lock();
        if (!self || flow.stop_requested()) return;  // a step of a cancelled flow changes nothing
        std::visit(Overloaded{
                       [&](const AccessRequester::WaitingForApprover&) { self->setOutgoing(outgoing::Waiting{name}); },
                       [&](const AccessRequester::Confirm& confirm) {
                           self->setOutgoing(outgoing::Confirm{name, confirm.code, sanitizedName(confirm.approver)});
                       },
                       [&](const AccessRequester::Approved& approved) {
                           if (self->takeHost(approved.host, "access request refused: ", "access request failed: "))
                               self->setOutgoing(outgoing::Done{approved.host.name});
                       },
                   },
                   reported);
    };
    AccessRequester::Options options = setup_.flows.requester;
    options.relay = setup_.flows.relay;
    background(
        [client = client_, computer, identity, step, main = setup_.main, options](std::stop_token stop) {
            AccessRequester::run(computer, *client, *identity, step, main, stop, options);
        },
        [this, flow](std::exception_ptr failure) {
            if (!failure) return;  // the last step has set the state
            if (flow.stop_requested()) return setup_.printLine("access request cancelled");
            failOutgoing("access request failed: ", errorText(failure));
        },
        flow);
}

void AccountModel::sendEmailCode(const AccountComputer& computer) {
    std::optional<Bytes> fingerprint = computer.fingerprintData();
    if (!fingerprint) return;
    Flow flow = startOutgoing();
    setEmailError(std::nullopt);
    setBusy(true);
    auto id = std::make_shared<std::string>();
    background([client = client_, fingerprint = *fingerprint, id](
                   std::stop_token stop) { *id = client->startEmailApproval(fingerprint, stop); },
               [this, flow, computer, id](std::exception_ptr failure) {
                   if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
                   if (failure) {
                       setEmailError(errorText(failure));
                       return setBusy(false);
                   }
                   emailRequest_ = EmailRequest{*id, computer};
                   auto session = client_->session();
                   setOutgoing(outgoing::EmailCode{sanitizedName(computer.name), session ? session->email : "your email"});
                   setBusy(false);
               },
               flow);
}

void AccountModel::verifyEmailCode(const std::string& code) {
    if (!emailRequest_) return;
    Flow flow = startOutgoing();
    setEmailError(std::nullopt);
    setBusy(true);
    EmailRequest request = *emailRequest_;
    auto document = std::make_shared<std::string>();
    background([client = client_, id = request.id, code, document](
                   std::stop_token stop) { *document = client->verifyEmailApproval(id, code, stop); },
               [this, flow, computer = request.computer, document](std::exception_ptr failure) {
                   if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
                   if (failure) {
                       // The state stays EmailCode: the code can be typed again for the same request.
                       setEmailError(errorText(failure));
                       return setBusy(false);
                   }
                   setOutgoing(outgoing::Adding{sanitizedName(computer.name)});
                   finishEmailApproval(flow, computer, *document);
               },
               flow);
}

void AccountModel::finishEmailApproval(const Flow& flow, const AccountComputer& computer, const std::string& document) {
    auto fail = [this](const std::string& text) {
        failOutgoing("email approval failed: ", text);
        setBusy(false);
    };
    std::shared_ptr<const DeviceIdentity> identity;
    std::vector<KnownHost> hosts;
    try {
        identity = setup_.identity();
        hosts = setup_.knownHosts();
    } catch (...) {
        return fail(errorText(std::current_exception()));
    }
    auto added = std::make_shared<KnownHost>();
    background(
        [computer, document, identity, hosts, relay = setup_.flows.relay, options = setup_.flows.email,
         added](std::stop_token stop) {
            *added = EmailApprovalRequester::run(computer, document, *identity, hosts, relay(), options, stop);
        },
        [this, flow, added, fail](std::exception_ptr failure) {
            if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
            if (failure) return fail(errorText(failure));
            if (takeHost(*added, "email approval failed: ", "email approval failed: ")) {
                emailRequest_.reset();
                setOutgoing(outgoing::EmailDone{added->name});
            }
            setBusy(false);
        },
        flow);
}

std::optional<std::string> AccountModel::namesakeWarning(const AccountComputer& computer) const {
    std::optional<Bytes> fingerprint = computer.fingerprintData();
    if (!fingerprint) return std::nullopt;
    std::optional<KnownHost> namesake = KnownHost::namesake(setup_.knownHosts(), computer.name, *fingerprint);
    if (!namesake) return std::nullopt;
    return "You already have another computer called " + sanitizedName(namesake->name) +
           ". If you didn't just set up a second one with that name, this may not be yours: don't type your PIN "
           "into it.";
}

void AccountModel::cancelRequest() {
    setup_.printLine("access request sheet closed");
    if (outgoingTask_) outgoingTask_->request_stop();
    outgoingTask_.reset();
    emailRequest_.reset();
    setOutgoing(std::nullopt);
    setEmailError(std::nullopt);
    setBusy(false);
}

// Incoming flow.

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

    // Applied only while this request is still shown.
    std::string delivered = approvalName(grant.name) + " can now use " + sanitizedName(host->name) + ".";
    auto report = [this, id = request.id, delivered](std::exception_ptr failure) {
        if (!shown<incoming::Granting>(id)) return;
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
