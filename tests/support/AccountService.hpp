#pragma once
// The account service double: HTTPS on 127.0.0.1 (cpp-httplib over OpenSSL) with a certificate made
// at start, under the base path "/api/app/v1/". It keeps accounts, emailed sign-in codes, devices with
// their tokens, and each account's computers, and answers the client's calls as the service would.
// Any answer can be scripted (status, body, delay, dropped connection), and every request is recorded.
//
// Built for extension: each group of calls installs its routes from its own source file (the sign-in
// and account calls in AccountServiceSignIn.cpp); a route is a method, a path pattern relative to the
// base and a handler that runs under the state lock. Access requests go through their life cycle
// (pending, offered, revealed, approved, denied, expired) in AccountServiceAccess.cpp. Email approvals
// (AccountServiceEmail.cpp) email a code to the account and, for the right code, answer a document
// signed with the double's approval key.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/AccountClient.hpp"
#include "core/platform/Bytes.hpp"
#include "support/ApprovalSigner.hpp"
#include "support/TempFolder.hpp"
#include "support/TestCertificate.hpp"

namespace httplib {
class SSLServer;
}

namespace kelpo::test {

class AccountService {
public:
    /// An answer of the service.
    struct Answer {
        Answer() = default;
        Answer(int status_, std::string body_, std::string contentType_ = "application/json")
            : status(status_), body(std::move(body_)), contentType(std::move(contentType_)) {}

        int status = 200;
        std::string body = "{}";
        /// Waited before answering (a stop of the double ends the wait).
        std::chrono::milliseconds delay{0};
        /// Close the connection after the headers instead of sending the body.
        bool drop = false;
        /// When valid, the answer waits until it is ready (tests hold an answer back this way).
        std::shared_future<void> release;
        std::string contentType = "application/json";

        static Answer json(int status, const nlohmann::json& body) { return {status, body.dump()}; }
        /// {"error": text}.
        static Answer error(int status, const std::string& text) { return json(status, {{"error", text}}); }
    };

    /// One request as received.
    struct Received {
        std::string method;
        /// Relative to the base path, percent-decoded ("access-requests/abc").
        std::string path;
        /// The request target as sent, still percent-encoded.
        std::string target;
        std::string accept;
        std::string contentType;
        std::string authorization;
        std::string body;
        /// The client's port: requests on one connection share it.
        int remotePort = 0;

        /// The body as JSON (discarded, i.e. null, when it is not JSON).
        nlohmann::json json() const;
    };

    /// A signed-in device.
    struct Device {
        std::string email;
        std::string token;
        std::string name;
        std::string platform;
        Bytes signingKey;
        Bytes agreementKey;
    };

    /// An emailed code (sign-in or email approval).
    struct Code {
        std::string code;
        int attemptsLeft = 3;

        /// Six random digits, three attempts.
        static Code fresh();
        /// Nothing when `typed` is the code; otherwise one attempt fewer and the answer to a wrong code
        /// (400, "error" and "attempts_left"). The caller drops the code once no attempt is left.
        std::optional<Answer> wrong(const std::string& typed);
    };

    /// An email approval: started by one device for one computer of its account.
    struct EmailApprovalRecord {
        std::string email;
        /// The starting device's token: only that device redeems the code, and the document names it.
        std::string token;
        Bytes hostFingerprint;
        Code code;
        /// The signed document once the code was taken; the approval is then closed.
        std::string approval;
    };

    /// One access request: the record as the service lists it, with whose it is.
    struct AccessRecord {
        std::string email;
        std::string requesterToken;
        std::string approverToken;
        /// The members of AccessRequest, snake_case, as listed.
        nlohmann::json record;
    };

    /// Everything the service keeps; routes read and change it under the lock.
    struct State {
        /// Emailed codes by address.
        std::map<std::string, Code> codes;
        /// Devices by token.
        std::map<std::string, Device> devices;
        /// Each account's computers (as the service lists them) by address.
        std::map<std::string, std::vector<nlohmann::json>> computers;
        /// Push tokens sent, by device token.
        std::map<std::string, nlohmann::json> pushTokens;
        /// Access requests by identifier.
        std::map<std::string, AccessRecord> accessRequests;
        /// Email approvals by identifier.
        std::map<std::string, EmailApprovalRecord> emailApprovals;
    };

    /// What a route sees: the request, the captures of its path pattern, the authenticated device
    /// (none without a valid bearer token) and the state.
    struct Call {
        const Received& request;
        const std::smatch& match;
        const Device* device;
        State& state;
    };
    using Handler = std::function<Answer(Call&)>;

    /// Starts listening on 127.0.0.1 (a free port).
    AccountService();
    /// Ends scripted delays, stops the server and joins its threads.
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    uint16_t port() const { return port_; }
    /// "https://127.0.0.1:<port>/api/app/v1/".
    std::string base() const;
    /// The endpoint a client of this double uses: its base, its certificate as the one trust anchor.
    AccountEndpoint endpoint(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// A PEM file holding the double's certificate.
    const std::filesystem::path& caFile() const { return caFile_; }
    /// The key the double signs email-approval documents with (hosts check them with its public key).
    const ApprovalSigner& approvalSigner() const { return signer_; }

    /// The next `times` requests for `method` and `path` (relative to the base, decoded) get `answer`
    /// instead of the service's own; scripts for one call are used in the order given.
    void script(const std::string& method, const std::string& path, Answer answer, int times = 1);
    /// Forgets the scripted answers not used yet.
    void clearScripts();
    /// Adds a route; later routes for the same request win over earlier ones.
    void route(const std::string& method, const std::string& pattern, Handler handler);

    /// Runs `change` on the state under the lock.
    template <class Change>
    auto withState(Change change) {
        std::lock_guard lock(mutex_);
        return change(state_);
    }

    /// The code last emailed to `email`, if one is waiting.
    std::optional<std::string> code(const std::string& email) const;
    /// Adds a computer to the account of `email`: {"name", "fingerprint", "online"} plus `extra`.
    void addComputer(const std::string& email, const std::string& name, ByteView fingerprint, bool online = true,
                     const nlohmann::json& extra = nlohmann::json::object());
    /// The signed-in devices.
    std::vector<Device> devices() const;
    /// Makes the service refuse `token` from now on (401).
    void revoke(const std::string& token);

    /// The access request `id` as the service lists it (null when there is none).
    nlohmann::json accessRequest(const std::string& id) const;
    /// Sets an access request's status ("expired", "denied"...).
    void setAccessStatus(const std::string& id, const std::string& status);

    /// Every request received so far, in order.
    std::vector<Received> received() const;
    /// How many requests for `method` and `path` were received.
    size_t count(const std::string& method, const std::string& path) const;
    /// How many connections the requests came over.
    size_t connections() const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    struct Scripted {
        std::string method;
        std::string path;
        Answer answer;
    };

    void installSignInRoutes();
    void installAccessRoutes();
    void installEmailRoutes();
    Answer dispatch(const Received& request);
    void serve(Answer answer, void* response);

    TempFolder folder_;
    TestCertificate certificate_;
    std::filesystem::path caFile_;
    ApprovalSigner signer_;
    std::unique_ptr<httplib::SSLServer> server_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    State state_;
    std::vector<Route> routes_;
    std::vector<Scripted> scripts_;
    std::vector<Received> received_;

    std::thread thread_;
};

}  // namespace kelpo::test
