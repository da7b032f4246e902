#pragma once
// The observable account state the viewer's windows see and drive: sign-in with an emailed code,
// sign-out, the account's computers, the push-token path, and the two access-request flows: getting
// access to one of the account's computers (outgoing) and approving another device of the account for a
// computer this device knows (incoming). A plain model confined to the main
// thread: every operation, field change, observer and callback runs there. Network work runs on the
// model's worker threads and its results come back through the injected MainExecutor. Operations that
// wait for the network return at once and call their optional `done` on the main thread after their
// last step. Destroying the model cancels its work and joins its threads; results still in flight are
// then dropped. Operations that notify observers take their arguments by value: an observer may
// destroy what the caller passed.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/account/AccessApprover.hpp"
#include "core/account/AccessRequester.hpp"
#include "core/account/AccountClient.hpp"
#include "core/account/EmailApprovalRequester.hpp"
#include "core/account/HostGrant.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/platform/TaskGroup.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;

/// The states of the outgoing flow. `computer` is always the cleaned display name of the computer.
namespace outgoing {
/// Approval by another device or an email code: the user chooses.
struct Choose {
    AccountComputer computer;
    bool operator==(const Choose&) const = default;
};
/// A code was emailed to `email`; the user types it.
struct EmailCode {
    std::string computer;
    std::string email;
    bool operator==(const EmailCode&) const = default;
};
/// The service took the code; the approval is being presented to the computer.
struct Adding {
    std::string computer;
    bool operator==(const Adding&) const = default;
};
/// The computer was added with the email code.
struct EmailDone {
    std::string computer;
    bool operator==(const EmailDone&) const = default;
};
/// The request is open; no other device has taken it up yet.
struct Waiting {
    std::string computer;
    bool operator==(const Waiting&) const = default;
};
/// Both devices show `code`; `approver` is the other device's cleaned name.
struct Confirm {
    std::string computer;
    std::string code;
    std::string approver;
    bool operator==(const Confirm&) const = default;
};
/// The computer was added by approval from another device.
struct Done {
    std::string computer;
    bool operator==(const Done&) const = default;
};
/// The flow stopped; the text says why.
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace outgoing

/// The states of the incoming flow. The requests shown carry cleaned names (hostName, requesterName).
namespace incoming {
/// Another device asks for access; the user decides whether to go on.
struct Ask {
    AccessRequest request;
    bool operator==(const Ask&) const = default;
};
/// This device offered its part and waits for the requester's nonce.
struct Preparing {
    AccessRequest request;
    bool operator==(const Preparing&) const = default;
};
/// The code to compare with the other device, and the grant to deliver on approval.
struct Confirm {
    AccessRequest request;
    std::string code;
    GrantMessage grant;
    bool operator==(const Confirm&) const = default;
};
/// The grant is being delivered to the computer.
struct Granting {
    AccessRequest request;
    bool operator==(const Granting&) const = default;
};
/// Delivered and finished; the text says so.
struct Done {
    std::string message;
    bool operator==(const Done&) const = default;
};
/// The flow stopped; the text says why.
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace incoming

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

    using Outgoing = std::variant<outgoing::Choose, outgoing::EmailCode, outgoing::Adding, outgoing::EmailDone,
                                  outgoing::Waiting, outgoing::Confirm, outgoing::Done, outgoing::Failed>;
    using Incoming = std::variant<incoming::Ask, incoming::Preparing, incoming::Confirm, incoming::Granting,
                                  incoming::Done, incoming::Failed>;

    /// The open connection-PIN question of a grant delivery.
    struct GrantPIN {
        /// The computer's cleaned name.
        std::string host;
        /// Nothing for a first question, else what was wrong with the last answer.
        std::optional<std::string> problem;
        bool operator==(const GrantPIN&) const = default;
    };

    /// Durations and endpoints of the access flows; the defaults are the program's.
    struct FlowOptions {
        AccessRequester::Options requester;
        AccessApprover::Options approver;
        HostGrant::Options delivery;
        EmailApprovalRequester::Options email;
        /// The relay new hosts are reached through: the built-in one.
        std::function<RelayEndpoint()> relay = &DefaultRelay::endpoint;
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
        /// Adds a host obtained through the account and saves the list; returns the failure's text when
        /// it could not be saved, nothing when it was (or was known already).
        std::function<std::optional<std::string>(const KnownHost&)> addHost;
        MainExecutor main;
        /// The account service; unset: the one the settings name.
        std::optional<AccountEndpoint> endpoint;
        FlowOptions flows;
        /// Where the flows' lines go: standard error, as UTF-8, outside the viewer log.
        std::function<void(const std::string&)> printLine = &AccountModel::printToStandardError;
    };

    /// Writes `line` and a line feed to standard error and flushes.
    static void printToStandardError(const std::string& line);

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
    void sendCode(std::string email, Done done = {});
    /// Finishes the sign-in with the code as typed, then registers the push token and refreshes. Does
    /// nothing (and calls `done` at once) unless a code was sent.
    void verify(std::string code, Done done = {});
    /// Back from the code step: signedIn with the session's email, else signedOut; clears `error`.
    void cancelSignIn();
    /// Signs out at the service and here (always ends signed out); empties `computers`.
    void signOut(Done done = {});
    /// Fetches the account's computers when signed in, then, while no incoming flow is shown, the
    /// pending requests: the first "pending" one, not dismissed, for a known host becomes Ask. A refused
    /// token signs out; other failures keep the last values silently.
    void refresh(Done done = {});

    // Outgoing flow. Each start cancels the running flow's task without waiting for it; a cancelled
    // task changes nothing (but a cancelled email step resets `busy`, unless a newer one runs). Lines
    // on standard error: "access request sheet closed", "access request cancelled", "access request
    // failed: ...", "access request refused: ...", "email approval failed: ...".

    /// The flow shown by the outgoing-request sheet; nothing when none is.
    const std::optional<Outgoing>& outgoing() const { return outgoing_; }
    /// The text of the last failed email-code step.
    const std::optional<std::string>& emailError() const { return emailError_; }
    /// Choose for a computer that says whether it takes email codes, else as requestAccess.
    void getAccess(AccountComputer computer);
    /// Waiting, then approval by another device: Confirm, and Done once the host was added (Failed
    /// when it is known with other keys or could not be saved).
    void requestAccess(AccountComputer computer);
    /// Asks the service to email a code (busy meanwhile): EmailCode, or emailError with the state
    /// kept. Nothing for a fingerprint that is not hex.
    void sendEmailCode(AccountComputer computer);
    /// Redeems the code of the last emailed request (nothing without one): a refused code keeps
    /// EmailCode with emailError set; then Adding, and EmailDone or Failed.
    void verifyEmailCode(std::string code);
    /// The warning to show when a known host of another fingerprint has the computer's cleaned name.
    std::optional<std::string> namesakeWarning(const AccountComputer& computer) const;
    /// Ends the flow: cancels its task and clears outgoing, the email request, emailError and busy.
    void cancelRequest();

    // Incoming flow. A result of a task is applied only while the flow still shows its request; a
    // delivery's result also while no flow is shown.

    /// The flow shown by the incoming-request sheet; nothing when none is.
    const std::optional<Incoming>& incoming() const { return incoming_; }
    /// The open PIN question of the delivery; the sheet shows the PIN field while there is one.
    const std::optional<GrantPIN>& grantPIN() const { return grantPIN_; }
    /// Postpones the shown request (Ask: never offered again in this process) and closes the flow.
    void notNow();
    /// From Ask, when its computer is still known: Preparing, then Confirm or Failed.
    void startApproval();
    /// From Confirm, when its computer is still known: Granting, then Done or Failed, shown too when
    /// the flow was closed meanwhile (but never over a newer request). Once the host has taken the
    /// grant the request is finished as approved, whatever happens to the flow.
    void approve();
    /// Answers the open PIN question with the PIN typed, or nothing when the user gave up (the
    /// delivery then fails with "PIN not entered"). Without a question only clears grantPIN.
    void answerGrantPIN(std::optional<std::string> pin);
    /// Declines the request of Ask, Preparing or Confirm (finished as not approved) and closes the flow.
    void deny();
    /// Closes the flow; a request closed in Ask is offered again by the next refresh.
    void closeIncoming();

private:
    explicit AccountModel(Setup setup);
    using Finish = std::function<void(std::exception_ptr)>;

    void changed();
    void setSignIn(SignIn signIn);
    void setComputers(std::vector<AccountComputer> computers);
    void signInStep(std::function<void(Finish)> body, Done done);
    void sendPushToken(Done done);

    // The flows' tasks: a stop source per flow, stopped by a cancel and by the model's end.
    using Flow = std::stop_source;
    /// Runs `work` on a worker thread, then `then` on the main thread with its failure, if any. `work`
    /// is stopped by the model's end and by `flow`; `then` still runs after a stop of `flow` alone.
    void background(std::function<void(std::stop_token)> work, Finish then, Flow flow = {});
    void setOutgoing(std::optional<Outgoing> state);
    void setIncoming(std::optional<Incoming> state);
    void setBusyUnlessSuperseded(const Flow& flow);
    Flow startOutgoing();
    void failOutgoing(const char* line, const std::string& text);
    /// Adds an approved host: the known-host rules, then addHost; true when it was added (or known with
    /// the same keys), else Failed with the refusal or the save failure, and the line on standard error.
    bool takeHost(const KnownHost& host, const char* refusedLine, const char* failedLine);
    void setEmailError(std::optional<std::string> error);
    void finishEmailApproval(const Flow& flow, const AccountComputer& computer, const std::string& document);
    void checkIncoming(Done done, Finish failed);
    std::optional<KnownHost> knownHostOf(const AccessRequest& request) const;
    /// The shown incoming state when it is a T.
    template <class T>
    const T* current() const;
    /// The request of the shown flow when it is in state T and for request `id`.
    template <class T>
    const T* shown(const std::string& id) const;
    void cancelIncoming();
    /// Runs on the main thread for the delivering thread; `answer` gets the user's answer.
    struct PINAnswer;
    void askGrantPIN(const Flow& flow, std::string host, std::optional<std::string> problem,
                     std::shared_ptr<PINAnswer> answer);
    Setup setup_;
    std::shared_ptr<AccountClient> client_;
    SignIn signIn_;
    std::vector<AccountComputer> computers_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::optional<Bytes> ownFingerprint_;
    std::optional<PushToken> pushToken_;
    std::optional<Outgoing> outgoing_;
    std::optional<Incoming> incoming_;
    std::optional<GrantPIN> grantPIN_;
    std::shared_ptr<PINAnswer> grantPINAnswer_;
    std::optional<std::string> emailError_;
    struct EmailRequest {
        std::string id;
        AccountComputer computer;
    };
    std::optional<EmailRequest> emailRequest_;
    std::optional<Flow> outgoingTask_;
    /// The flow of the last email step started (sendEmailCode, verifyEmailCode), until cancelRequest.
    std::optional<Flow> emailStep_;
    std::optional<Flow> incomingTask_;
    std::set<std::string> dismissed_;
    std::map<size_t, std::function<void()>> observers_;
    size_t nextObserver_ = 0;
    TaskGroup tasks_;
};

/// The text an error gives of itself (`what()`), as the model shows it.
std::string errorText(std::exception_ptr error);

}  // namespace kelpo
