/*
 * Talks to the account service over HTTPS and keeps the signed-in session in memory and in a file.
 * Requests go through one function that builds the address, adds the token and turns refusals into
 * errors; above it, one path reads answers leniently and another strictly. Two locks guard the
 * session: the file lock is taken first and covers changes to file and memory together, while the
 * inner one guards only the copy in memory. Neither is held during a request. A token the service
 * refuses is dropped, unless a newer sign-in has replaced it.
 */
#include "core/account/AccountClient.hpp"

#include "core/connection/Identity.hpp"
#include "core/platform/Locale.hpp"
#include "core/platform/SecureFile.hpp"
#include "core/platform/Settings.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/JSONValues.hpp"
#include "platform/BuildSettings.hpp"

namespace kelpo {
namespace {

bool isHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Five digits at most keep the value below 100000, so the sum cannot overflow. "0" and "65536" are
// refused, while leading zeros as in "00080" pass.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

/// The path relative to the base with each "/"-separated segment percent-encoded.
std::string encodedPath(std::string_view path) {
    std::string out;
    for (;;) {
        size_t slash = path.find('/');
        // Without a further slash the count is npos and the rest of the path is taken. Slashes are
        // copied as they are, so only the text between them is encoded.
        out += net::percentEncodedSegment(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

// Picks the text to show for a refused request. An error of "Wrong code" with attempts_left 1
// gives "Wrong code (1 attempt left)". A body that is not a JSON object, such as a proxy's HTML
// page, parses without throwing and falls through to the host and the status.
std::string AccountClient::failureMessage(ByteView body, const std::string& host, long status) {
    nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (answer.is_object()) {
        for (const char* key : {"message", "error"}) {
            auto member = answer.find(key);
            if (member == answer.end() || !member->is_string()) continue;
            std::string message = member->get<std::string>();
            if (isBlank(message)) continue;  // nothing to show: try the next, then host and status
            auto left = answer.find("attempts_left");
            // Only a whole number is shown. A missing count, or one sent as text, leaves the
            // message as it is.
            if (left != answer.end() && left->is_number_integer()) {
                auto count = left->get<long long>();
                message += " (" + std::to_string(count) + (count == 1 ? " attempt" : " attempts") + " left)";
            }
            return message;
        }
    }
    return host + " answered " + std::to_string(status);
}

namespace {

// Unlike call, this throws on text that is not JSON and on values that are not objects, so a
// damaged answer cannot pass for an empty one.
nlohmann::json parseObject(ByteView bytes) {
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!value.is_object()) json::fail("the answer is not a JSON object");
    return value;
}

std::string requiredAnswerText(const nlohmann::json& answer, const char* key) {
    // Status 0 marks an error found on this side, after the service itself had reported success.
    auto member = answer.find(key);
    if (member == answer.end() || !member->is_string()) throw AccountError::server(0, "unexpected answer");
    return member->get<std::string>();
}

// The token becomes part of a header line, where a line break would start another header. The cast
// keeps bytes from 0x80 up from counting as negative, and so as control characters, where char is
// signed.
bool isUsableToken(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

// Splits the setting into a name and an optional port and refuses anything else. "[::1]:8443"
// gives the name "::1" and the rest ":8443". An IPv6 address without brackets is cut at its first
// colon and fails as a port, so the brackets are required.
AccountEndpoint AccountEndpoint::forHost(std::string_view host) {
    auto invalid = [&] { return SettingError("KELPO_ACCOUNT_HOST is not a host name with an optional port: " + std::string(host)); };
    std::string_view name = host;
    std::string_view rest;
    bool valid = true;
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        if (close == std::string_view::npos) throw invalid();
        rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        valid = !name.empty() && name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    } else {
        size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            rest = name.substr(colon);
            name = name.substr(0, colon);
        }
        // The empty test comes first because front() must not be called on an empty name.
        valid = !name.empty() && name.front() != '-' && name.front() != '.';
        for (char c : name) valid = valid && isHostNameCharacter(c);
    }
    // A colon with nothing after it is refused too, since an empty port is not valid.
    if (!rest.empty()) valid = valid && rest[0] == ':' && isPort(rest.substr(1));
    if (!valid) throw invalid();

    AccountEndpoint endpoint;
    // The base keeps the port and the brackets as given, while the host member holds the bare
    // name.
    endpoint.base = "https://" + std::string(host) + "/api/app/v1/";
    endpoint.host = std::string(name);
    return endpoint;
}

AccountEndpoint AccountEndpoint::fromSettings() {
    std::string host = settingValue("KELPO_ACCOUNT_HOST", build::accountHost);
    if (host.empty()) throw SettingError("no account service is configured: set KELPO_ACCOUNT_HOST (host name)");
    return forHost(host);
}

// Restores the session of an earlier run. A file that is missing, unreadable or holds an unusable
// token leaves the client signed out, and the constructor still succeeds.
AccountClient::AccountClient(const std::filesystem::path& directory, std::optional<AccountEndpoint> endpoint)
    : file_(directory / fileName), endpoint_(std::move(endpoint)) {
    try {
        if (std::optional<Bytes> stored = SecureFile::readIfPresent(file_)) {
            auto session = nlohmann::json::parse(stored->begin(), stored->end()).get<AccountSession>();
            if (isUsableToken(session.token)) cached_ = std::move(session);
        }
    } catch (const std::exception&) {
        // An unreadable or damaged file is the signed-out state.
    }
}

std::optional<AccountSession> AccountClient::session() const {
    std::lock_guard lock(lock_);
    return cached_;
}

// Lets a code be typed with spaces or dashes: "123 456" and "123-456" both become "123456".
std::string AccountClient::digitsOf(std::string_view code) {
    std::string digits;
    for (char c : code)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// The email is trimmed and lowercased and the code reduced to digits, so the way they were typed
// does not change the signed bytes. The service has to build the same text to verify the
// signature.
Bytes AccountClient::signInMessage(std::string_view email, std::string_view code) {
    return bytesOf("KP1 sign-in\n" + lowercased(trimmedWhitespace(email)) + "\n" + digitsOf(code));
}

std::string AccountClient::objectPath(std::string_view prefix, std::string_view id, std::string_view suffix) {
    // The identifier comes from the service and becomes one path segment. A separator or a dot
    // segment in it could lead the request to a different path, so it is refused before anything
    // is sent. "42" with the suffix "offer" gives "access-requests/42/offer".
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos)
        throw AccountError::server(0, "The account service sent an invalid request identifier.");
    std::string path = std::string(prefix) + "/" + std::string(id);
    if (!suffix.empty()) path += "/" + std::string(suffix);
    return path;
}

// With no endpoint given, the setting is looked up for each request, so a missing or bad host name
// shows up as an error of the call and not of the constructor.
AccountEndpoint AccountClient::endpoint() const { return endpoint_ ? *endpoint_ : AccountEndpoint::fromSettings(); }

Bytes AccountClient::raw(const std::string& method, const std::string& path, const std::optional<Bytes>& body,
                         bool auth, std::stop_token stop) {
    AccountEndpoint service = endpoint();
    net::HttpsRequest request;
    request.method = method;
    request.url = service.base + encodedPath(path);
    request.headers.push_back("Accept: application/json");
    if (body) request.headers.push_back("Content-Type: application/json");
    std::string token;
    if (auth) {
        {
            // The token is copied out so that the lock is free during the request. The copy also
            // tells later which session the service refused.
            std::lock_guard lock(lock_);
            if (!cached_) throw AccountError::notSignedIn();
            token = cached_->token;
        }
        request.headers.push_back("Authorization: Bearer " + token);
    }
    request.body = body;
    request.timeout = service.timeout;
    request.caFile = service.caFile;
    request.maxAnswerBytes = maxAnswerBytes;

    net::HttpsAnswer answer = https_.perform(request, std::move(stop));
    if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
    // Only a request that carried a token can end the session. A 401 during sign-in is reported as
    // an ordinary service error with its message.
    if (answer.status == 401 && auth) {
        forget(token);
        throw AccountError::notSignedIn();
    }
    throw AccountError::server(static_cast<int>(answer.status), failureMessage(answer.body, service.host, answer.status));
}

void AccountClient::forget(const std::string& refusedToken) {
    // The file lock is held until the file is gone. Otherwise a sign-in could store its new
    // session between the two steps and have its file removed.
    std::lock_guard order(fileLock_);
    {
        // The inner lock ends before the file is touched, so readers of the session do not wait
        // for the disk.
        std::lock_guard lock(lock_);
        if (!cached_ || cached_->token != refusedToken) return;  // a later sign-in stays
        cached_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

// An answer that is empty or not a JSON object becomes an empty object. Callers that need no
// answer can ignore that, and the others find the missing member through requiredAnswerText.
nlohmann::json AccountClient::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                   bool auth, std::stop_token stop) {
    Bytes answer = raw(method, path, bytesOf(body.dump()), auth, std::move(stop));
    nlohmann::json value = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

// Reads an object whose members are all lists of the same record type and returns the one asked
// for. If that member is absent the result is an empty list, but an extra member such as "next": 3
// makes the whole answer fail.
template <class T>
std::vector<T> AccountClient::listIn(ByteView bytes, const char* member) {
    nlohmann::json answer = parseObject(bytes);
    std::vector<T> wanted;
    for (auto& [key, value] : answer.items()) {
        auto records = value.template get<std::vector<T>>();  // every member must be a list of records
        if (key == member) wanted = std::move(records);
    }
    return wanted;
}

void AccountClient::startSignIn(const std::string& email, std::stop_token stop) {
    call("POST", "sign-in/start", {{"email", email}}, false, std::move(stop));
}

void AccountClient::finishSignIn(const std::string& email, std::string_view code, std::string_view deviceName,
                                 const std::string& platform, const DeviceIdentity& identity, std::stop_token stop) {
    // Signing the email and code with the device's key ties this sign-in to the public keys sent
    // beside it.
    Bytes signature = identity.sign(signInMessage(email, code));
    nlohmann::json device = {{"name", sanitizedName(deviceName)},
                             {"platform", platform},
                             {"signing_key", base64(identity.signingPublicKey())},
                             {"agreement_key", base64(identity.agreementPublicKey())},
                             {"signature", base64(signature)}};
    nlohmann::json answer =
        call("POST", "sign-in/finish", {{"email", email}, {"code", digitsOf(code)}, {"device", device}}, false,
             std::move(stop));
    std::string token = requiredAnswerText(answer, "token");
    // Checked before anything is stored, so an unusable token leaves an existing session
    // untouched.
    if (!isUsableToken(token)) throw AccountError::server(0, "unexpected answer");
    // The service's own spelling of the email is preferred, and the typed one serves when the
    // answer has none.
    auto answeredEmail = answer.find("email");
    AccountSession session{answeredEmail != answer.end() && answeredEmail->is_string() ? answeredEmail->get<std::string>()
                                                                                       : email,
                           token};
    Bytes stored = bytesOf(nlohmann::json(session).dump());
    std::lock_guard order(fileLock_);
    // The file is written before the memory changes. If writing throws, the client keeps the
    // session it had.
    SecureFile::write(stored, file_);
    std::lock_guard lock(lock_);
    cached_ = std::move(session);
}

// The request goes first because it needs the token that is cleared below. No lock is held around
// it, since raw takes the inner lock itself and, on a 401, the file lock through forget. Being
// signed out already or cancelled also ends in the local clean-up.
void AccountClient::signOut(std::stop_token stop) noexcept {
    try {
        raw("POST", "sign-out", bytesOf("{}"), true, std::move(stop));
    } catch (...) {
        // Signing out always ends signed out here, whatever the service said.
    }
    std::lock_guard order(fileLock_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    std::lock_guard lock(lock_);
    cached_.reset();
}

void AccountClient::registerPush(ByteView token, bool sandbox, std::stop_token stop) {
    call("POST", "push-token", {{"token", hex(token)}, {"sandbox", sandbox}}, true, std::move(stop));
}

std::vector<AccountComputer> AccountClient::computersIn(ByteView answer) {
    return listIn<AccountComputer>(answer, "computers");
}

std::vector<AccessRequest> AccountClient::requestsIn(ByteView answer) {
    return listIn<AccessRequest>(answer, "requests");
}

// The record is the answer itself, with no member around it. Text that is not JSON or does not
// convert to a request throws.
AccessRequest AccountClient::requestIn(ByteView answer) {
    return nlohmann::json::parse(answer.begin(), answer.end()).get<AccessRequest>();
}

std::vector<AccountComputer> AccountClient::computers(std::stop_token stop) {
    // Uses raw and not call, so that a damaged answer raises an error and does not look like an
    // account without computers.
    return computersIn(raw("GET", "computers", std::nullopt, true, std::move(stop)));
}

std::vector<AccessRequest> AccountClient::pendingRequests(std::stop_token stop) {
    return requestsIn(raw("GET", "access-requests", std::nullopt, true, std::move(stop)));
}

AccessRequest AccountClient::request(const std::string& id, std::stop_token stop) {
    return requestIn(raw("GET", objectPath("access-requests", id), std::nullopt, true, std::move(stop)));
}

std::string AccountClient::createRequest(ByteView hostFingerprint, ByteView commitment, std::stop_token stop) {
    nlohmann::json answer = call("POST", "access-requests",
                                 {{"host_fingerprint", hex(hostFingerprint)}, {"commitment", base64(commitment)}}, true,
                                 std::move(stop));
    // The service must name the new request, as polling, revealing and finishing all address it by
    // this id.
    return requiredAnswerText(answer, "id");
}

void AccountClient::finish(const std::string& id, bool approved, std::stop_token stop) {
    // The content of the answer is ignored, so any success status counts as finished.
    call("POST", objectPath("access-requests", id, "finish"), {{"approved", approved}}, true, std::move(stop));
}

std::string AccountClient::startEmailApproval(ByteView hostFingerprint, std::stop_token stop) {
    nlohmann::json answer =
        call("POST", "email-approvals", {{"host_fingerprint", hex(hostFingerprint)}}, true, std::move(stop));
    return requiredAnswerText(answer, "id");
}

std::string AccountClient::verifyEmailApproval(const std::string& id, std::string_view code, std::stop_token stop) {
    // The code is reduced to digits as in sign-in, so separators typed by the user do not matter.
    nlohmann::json answer = call("POST", objectPath("email-approvals", id, "verify"), {{"code", digitsOf(code)}}, true,
                                 std::move(stop));
    return requiredAnswerText(answer, "approval");
}

}  // namespace kelpo
