#pragma once
// The observable account state the viewer's windows see and drive: sign-in with an emailed code,
// sign-out, the account's computers and the push-token path. A plain model confined to the main
// thread: every operation, field change, observer and callback runs there. Network work runs on the
// model's worker threads and its results come back through the injected MainExecutor. Operations that
// wait for the network return at once and call their optional `done` on the main thread after their
// last step. Destroying the model cancels its work and joins its threads; results still in flight are
// then dropped.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/account/AccountClient.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/platform/TaskGroup.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;

class AccountModel : public std::enable_shared_from_this<AccountModel> {
public:
    /// Where the account stands.
    struct SignIn {
        enum class State { codeSent, signedIn, signedOut };
        State state = State::signedOut;
        /// The address a code was sent to (trimmed, lower-cased), or the signed-in account's; empty when signed out.
        std::string email;

        static SignIn codeSent(std::string email) { return {State::codeSent, std::move(email)}; }
        static SignIn signedIn(std::string email) { return {State::signedIn, std::move(email)}; }
        static SignIn signedOut() { return {}; }
        bool operator==(const SignIn&) const = default;
    };

    struct PushToken {
        Bytes token;
        bool sandbox = false;
        bool operator==(const PushToken&) const = default;
    };

    using Done = std::function<void()>;

    struct Setup {
        /// The viewer's data folder, which holds "account.json".
        std::filesystem::path directory;
        /// Sent with the sign-in (cleaned there): the computer's name.
        std::string deviceName;
        /// Sent with the sign-in unchanged: the platform label.
        std::string platform;
        /// This device's identity; may throw, and the text of its error is shown.
        std::function<std::shared_ptr<const DeviceIdentity>()> identity;
        /// The current known hosts.
        std::function<std::vector<KnownHost>()> knownHosts;
        /// Adds a host obtained through the account.
        std::function<void(const KnownHost&)> addHost;
        MainExecutor main;
        /// The account service; unset: the one the settings name.
        std::optional<AccountEndpoint> endpoint;
    };

    /// The model, signed in with the stored session's email when "account.json" holds one (nothing is
    /// fetched). Never fails.
    static std::shared_ptr<AccountModel> make(Setup setup);
    ~AccountModel();
    AccountModel(const AccountModel&) = delete;
    AccountModel& operator=(const AccountModel&) = delete;

    /// Calls `observer` after every change of an observable field; returns a key for `unobserve`.
    size_t observe(std::function<void()> observer);
    void unobserve(size_t key);

    const SignIn& signIn() const { return signIn_; }
    const std::vector<AccountComputer>& computers() const { return computers_; }
    /// True while a sign-in step runs; the sheets disable their actions meanwhile.
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    /// The text of the last failed sign-in step.
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);

    /// The model's client, shared with the access flows.
    const std::shared_ptr<AccountClient>& client() const { return client_; }

    /// The fingerprint of this computer's own host program, kept out of unpairedComputers.
    const std::optional<Bytes>& ownFingerprint() const { return ownFingerprint_; }
    void setOwnFingerprint(std::optional<Bytes> fingerprint) { ownFingerprint_ = std::move(fingerprint); }
    const std::optional<PushToken>& pushToken() const { return pushToken_; }
    /// Every assignment, none included, sends the token to the service when there is one and a session.
    void setPushToken(std::optional<PushToken> token);

    /// The account's computers that are neither known hosts nor this computer's own host, in order;
    /// computers whose fingerprint is not hex are left out.
    std::vector<AccountComputer> unpairedComputers() const;
    /// The first computer whose fingerprint is the host's (any letter case); nothing otherwise.
    std::optional<AccountComputer> computer(const KnownHost& host) const;

    /// Asks the service to email a code to the trimmed, lower-cased address; then codeSent(address).
    void sendCode(const std::string& email, Done done = {});
    /// Finishes the sign-in with the code as typed, then registers the push token and refreshes. Does
    /// nothing (and calls `done` at once) unless a code was sent.
    void verify(const std::string& code, Done done = {});
    /// Back from the code step: signedIn with the session's email, else signedOut; clears `error`.
    void cancelSignIn();
    /// Signs out at the service and here (always ends signed out); empties `computers`.
    void signOut(Done done = {});
    /// Fetches the account's computers when signed in. A refused token signs out; other failures keep
    /// the last values silently.
    void refresh(Done done = {});

private:
    explicit AccountModel(Setup setup);
    using Finish = std::function<void(std::exception_ptr)>;

    void changed();
    void setSignIn(SignIn signIn);
    void setComputers(std::vector<AccountComputer> computers);
    void signInStep(std::function<void(Finish)> body, Done done);
    /// Runs `work` on a worker thread, then `then` on the main thread with its failure, if any.
    void background(std::function<void(std::stop_token)> work, Finish then);
    void sendPushToken(Done done);

    Setup setup_;
    std::shared_ptr<AccountClient> client_;
    SignIn signIn_;
    std::vector<AccountComputer> computers_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::optional<Bytes> ownFingerprint_;
    std::optional<PushToken> pushToken_;
    std::map<size_t, std::function<void()>> observers_;
    size_t nextObserver_ = 0;
    TaskGroup tasks_;
};

/// The text an error gives of itself (`what()`), as the model shows it.
std::string errorText(std::exception_ptr error);

}  // namespace kelpo
