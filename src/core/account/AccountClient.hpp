#pragma once
// The one client of the account service: HTTPS with JSON bodies under one base address. It owns the
// signed-in session, in memory and in "account.json" (written through SecureFile, 0600), adds the bearer
// token to the calls that need it and turns failed answers into AccountError.
//
// Every call blocks on the calling thread and may run on several threads at once; the session lock is
// held only to copy or replace the cached session. Calls take a stop token that cancels the transfer.
// Transport failures (no connection, time-out, certificate or TLS failure, an answer over 1 MiB, a
// cancelled call) are net::NetworkError, and change no state.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/AccountError.hpp"
#include "core/account/AccountRecords.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Https.hpp"

namespace kelpo {

class DeviceIdentity;

/// Where the account service is and how to reach it.
struct AccountEndpoint {
    /// "https://" + host + "/api/app/v1/".
    std::string base;
    /// The host as set (with a port when one was given), named in fallback error texts.
    std::string host;
    /// Trust anchors for the service's certificate instead of the system's; tests only.
    std::optional<std::filesystem::path> caFile;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};

    /// The endpoint of a host name or address, with an optional ":port" ("[v6]:port" for IPv6).
    /// Throws SettingError when it is not one.
    static AccountEndpoint forHost(std::string_view host);
    /// The service named by KELPO_ACCOUNT_HOST, else by the build's default. Throws SettingError naming
    /// the setting when neither is set or the value is not a host.
    static AccountEndpoint fromSettings();
};

class AccountClient {
public:
    static constexpr const char* fileName = "account.json";
    /// The largest answer read from the service.
    static constexpr size_t maxAnswerBytes = size_t{1} << 20;

    /// The client of the service at `endpoint`, or of the one the settings name, looked up at each call
    /// (a missing setting then fails that call with SettingError). Reads directory/"account.json": a
    /// missing, unreadable or undecodable file gives no session and no error.
    explicit AccountClient(const std::filesystem::path& directory, std::optional<AccountEndpoint> endpoint = std::nullopt);

    /// The cached session, copied under the lock.
    std::optional<AccountSession> session() const;
    const std::filesystem::path& file() const { return file_; }

    /// What a device signs at sign-in: "KP1 sign-in\n" + the email trimmed and lower-cased + "\n" + the
    /// ASCII digits of the code.
    static Bytes signInMessage(std::string_view email, std::string_view code);
    /// The ASCII digits 0-9 of a code, in order; everything else (other numerals too) dropped.
    static std::string digitsOf(std::string_view code);

    /// POST "sign-in/start": asks the service to email a code.
    void startSignIn(const std::string& email, std::stop_token stop = {});
    /// POST "sign-in/finish" with the code and this device (its name cleaned, the platform label, its keys
    /// and its signature over signInMessage); stores the session the answer gives, file first. Throws
    /// AccountError::server(0, "unexpected answer") without a text "token"; the store's error when
    /// "account.json" cannot be written (the state is then unchanged).
    void finishSignIn(const std::string& email, std::string_view code, std::string_view deviceName,
                      const std::string& platform, const DeviceIdentity& identity, std::stop_token stop = {});
    /// POST "sign-out" (outcome ignored), then forgets the session and deletes "account.json". Never fails.
    void signOut(std::stop_token stop = {}) noexcept;
    /// POST "push-token" with the token as hex.
    void registerPush(ByteView token, bool sandbox, std::stop_token stop = {});
    /// GET "computers": the account's computers (empty when the answer lists none).
    std::vector<AccountComputer> computers(std::stop_token stop = {});
    /// GET "access-requests": the requests waiting for this account's devices.
    std::vector<AccessRequest> pendingRequests(std::stop_token stop = {});
    /// GET "access-requests/<id>".
    AccessRequest request(const std::string& id, std::stop_token stop = {});
    /// POST "access-requests"; the new request's identifier.
    std::string createRequest(ByteView hostFingerprint, ByteView commitment, std::stop_token stop = {});
    /// POST "access-requests/<id>/finish".
    void finish(const std::string& id, bool approved, std::stop_token stop = {});
    /// POST "email-approvals"; the email approval's identifier.
    std::string startEmailApproval(ByteView hostFingerprint, std::stop_token stop = {});
    /// POST "email-approvals/<id>/verify"; the signed approval document.
    std::string verifyEmailApproval(const std::string& id, std::string_view code, std::stop_token stop = {});

    /// The common JSON call: sends `body` as compact JSON and returns the answer when it is a JSON object,
    /// an empty object otherwise. `path` is relative to the base; its "/" separate segments.
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body, bool auth,
                        std::stop_token stop = {});
    /// Sends one request and returns the bytes of a 2xx answer. Throws AccountError::notSignedIn (nothing
    /// sent) for an auth call without a session, or after a 401 to an auth call (the session is forgotten
    /// only when the refused token is still the cached one); AccountError::server for other statuses.
    Bytes raw(const std::string& method, const std::string& path, const std::optional<Bytes>& body, bool auth,
              std::stop_token stop = {});

    /// prefix + "/" + id (+ "/" + suffix): the path of one object named by the service. Throws
    /// AccountError::server(0, ...) without sending anything when `id` is empty, "." or "..", or holds a
    /// "/" or "\\": it must stay exactly one path segment.
    static std::string objectPath(std::string_view prefix, std::string_view id, std::string_view suffix = {});

    // The readers of the service's answers that the calls above use. Stateless, any thread.

    /// The computers of a "computers" answer: a JSON object whose members are all lists of records;
    /// empty when it has no "computers". Throws nlohmann::json exceptions otherwise.
    static std::vector<AccountComputer> computersIn(ByteView answer);
    /// The requests of an "access-requests" answer, read as computersIn reads "computers".
    static std::vector<AccessRequest> requestsIn(ByteView answer);
    /// One access request. Throws nlohmann::json exceptions.
    static AccessRequest requestIn(ByteView answer);
    /// The user text of a failed answer: its "message", else its "error" text, skipping a blank one
    /// (isBlank: nothing in it shows), with " (n attempts left)" when it gives an integer "attempts_left";
    /// else host + " answered " + status. Never blank.
    static std::string failureMessage(ByteView body, const std::string& host, long status);

private:
    template <class T>
    static std::vector<T> listIn(ByteView answer, const char* member);
    AccountEndpoint endpoint() const;
    void forget(const std::string& refusedToken);

    std::filesystem::path file_;
    std::optional<AccountEndpoint> endpoint_;
    net::HttpsClient https_;
    mutable std::mutex lock_;
    std::optional<AccountSession> cached_;
    /// Orders a store (write, then cache) against a forget (check the token, clear, delete).
    std::mutex fileLock_;
};

}  // namespace kelpo
