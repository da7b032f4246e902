// The model's life, observers and workers, the sign-in, the account's computers and the push token.
#include "core/account/AccountModel.hpp"

#include <cstdio>
#include <set>

#include "core/connection/Identity.hpp"
#include "core/platform/Locale.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

// Keeps sign-in state, computer list and push token on the main thread and does the network part
// on workers. Each operation that needs the service passes `background` two closures: one that
// runs on a worker and touches only copies and the shared client, and one that comes back through
// the main executor and changes fields through setters that notify observers. `signInStep` wraps
// the two code steps with busy and error handling; `verify` then chains the push token and
// `refresh`.
void AccountModel::printToStandardError(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Needs a non-null pointer, since rethrowing a null one is undefined; callers test the failure
// first.
std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The model must be owned by a shared_ptr, because `background` takes a weak reference to it; the
// private constructor leaves this as the way in.
std::shared_ptr<AccountModel> AccountModel::make(Setup setup) {
    return std::shared_ptr<AccountModel>(new AccountModel(std::move(setup)));
}

AccountModel::AccountModel(Setup setup)
    : setup_(std::move(setup)), client_(std::make_shared<AccountClient>(setup_.directory, setup_.endpoint)) {
    // Assigned directly, as no observer can exist yet.
    if (auto session = client_->session()) signIn_ = SignIn::signedIn(session->email);
}

// `tasks_` is declared last and so destroyed first: the workers are joined while the other members
// still exist.
AccountModel::~AccountModel() = default;

size_t AccountModel::observe(std::function<void()> observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    // Keys only count up and are not reused after `unobserve`, so a stale key cannot remove a
    // later observer.
    return nextObserver_++;
}

void AccountModel::unobserve(size_t key) { observers_.erase(key); }

void AccountModel::changed() {
    // Working on the copy also means that an observer removed during a round is still called in
    // it, and one added waits for the next change.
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

// The `then` closures may capture a raw `this`: they run only while `self` holds the model alive.
// The executor is copied for the worker, which must not read the model's fields.
void AccountModel::background(std::function<void(std::stop_token)> work, Finish then, Flow flow) {
    std::weak_ptr<AccountModel> weak = weak_from_this();
    MainExecutor main = setup_.main;
    tasks_.start([work = std::move(work), then = std::move(then), weak, main, flow](std::stop_token group) mutable {
        std::exception_ptr failure;
        {
            // Passes the group's stop on to the flow, so `work` has a single token to watch. The
            // inner scope unregisters the callback before the result is posted.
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

// `body` must call its Finish once on every path, or `busy` stays true.
void AccountModel::signInStep(std::function<void(Finish)> body, Done done) {
    setBusy(true);
    setError(std::nullopt);
    body([this, done = std::move(done)](std::exception_ptr failure) {
        // Set before `busy` is cleared, so an observer that sees the step end also sees its error.
        if (failure) setError(errorText(failure));
        setBusy(false);
        if (done) done();
    });
}

void AccountModel::sendCode(std::string email, Done done) {
    std::string address = lowercased(trimmedWhitespace(email));
    signInStep(
        [this, address](Finish finish) {
            background([client = client_, address](std::stop_token stop) { client->startSignIn(address, stop); },
                       [this, address, finish](std::exception_ptr failure) {
                           // On failure the sign-in state stays as it was and only `error`
                           // changes.
                           if (!failure) setSignIn(SignIn::codeSent(address));
                           finish(failure);
                       });
        },
        std::move(done));
}

void AccountModel::verify(std::string code, Done done) {
    if (signIn_.state != SignIn::State::codeSent) {
        if (done) done();
        return;
    }
    std::string email = signIn_.email;
    signInStep(
        [this, email, code](Finish finish) {
            std::shared_ptr<const DeviceIdentity> identity;
            try {
                // Fetched on the main thread before any request; a throw ends the step through
                // `finish` like a network failure.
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
                    // Push registration and refresh run one after the other with `busy` still set.
                    // Their failures don't reach `finish`, so neither can turn a completed sign-in
                    // into an error.
                    sendPushToken([this, finish] { refresh([finish] { finish(nullptr); }); });
                });
        },
        std::move(done));
}

void AccountModel::cancelSignIn() {
    // The client's session decides, not `signIn_`: an earlier session outlives a request for a new
    // code.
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
    // Shared because the success and failure paths both hold the callback, though only one of them
    // calls it.
    auto finished = std::make_shared<Done>(std::move(done));
    auto failed = [this, finished](std::exception_ptr failure) {
        try {
            // Rethrown to sort by type; `checkIncoming` gets the same handler, so a token refused
            // there signs out too.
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
    // Filled by the worker and read on the main thread only after the hand-over, so it needs no
    // lock. A failed fetch leaves `computers_` untouched.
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

void AccountModel::setPushToken(std::optional<PushToken> token) {
    pushToken_ = std::move(token);
    sendPushToken({});
}

void AccountModel::sendPushToken(Done done) {
    // Token and sign-in may come in either order: a token set early is kept and sent by `verify`.
    // With one of them absent, `done` runs before this returns.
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
    // Compared as bytes, not hex text: "AB" and "ab" are the same fingerprint.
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
        // An undecodable fingerprint is an empty optional, which equals no host's bytes.
        if (computer.fingerprintData() == host.hostFingerprint) return computer;
    }
    return std::nullopt;
}

}  // namespace kelpo
