/*
 * Turns the account service's JSON answers into plain records, and the signed-in session into JSON
 * and back. Members are assigned one after another through readers that throw on the first that
 * does not fit, so a record whose reading threw may be partly filled and must be dropped.
 * Fingerprints and dates are kept as text and parsed only when asked for; a bad one then yields
 * nothing instead of failing the whole record.
 */
#include "core/account/AccountRecords.hpp"

#include <ctime>

#include "core/platform/Locale.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo {
namespace {

// There is no default and no conversion: 0, 1 and "true" all fail.
bool requiredBool(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_boolean()) json::fail(std::string("member \"") + key + "\" must be a Boolean");
    return member->get<bool>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    // Null and missing read alike, while an empty text counts as set.
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) json::fail(std::string("member \"") + key + "\" must be a text");
    return member->get<std::string>();
}

bool sameLocalDay(std::time_t a, std::time_t b) {
    std::tm first{};
    std::tm second{};
    localtime_r(&a, &first);
    localtime_r(&b, &second);
    // The year is needed too, as tm_yday restarts each January: 1 January of two different years
    // gives 0 for both.
    return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

}  // namespace

void to_json(nlohmann::json& json, const AccountSession& session) {
    json = nlohmann::json{{"email", session.email}, {"token", session.token}};
}

void from_json(const nlohmann::json& json, AccountSession& session) {
    session.email = json::requiredString(json, "email");
    session.token = json::requiredString(json, "token");
}

std::optional<Bytes> AccountComputer::fingerprintData() const { return fromHex(fingerprint); }

std::optional<std::string> AccountComputer::emailApprovalUntilText() const {
    // Comparing with true covers both an unset and a false flag.
    if (emailApproval != true || !emailApprovalUntil) return std::nullopt;
    std::optional<TimePoint> until = fromISODate(*emailApprovalUntil);
    if (!until) return std::nullopt;
    // Depends on the clock at the time of the call, so text kept past midnight may have the wrong
    // form.
    bool today = sameLocalDay(std::chrono::system_clock::to_time_t(*until),
                              std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    return "available until " + localizedDate(*until, today ? "HH:mm" : "d MMM HH:mm");
}

void from_json(const nlohmann::json& json, AccountComputer& computer) {
    computer.name = json::requiredString(json, "name");
    computer.fingerprint = json::requiredString(json, "fingerprint");
    computer.online = requiredBool(json, "online");
    computer.emailApproval = json::optionalBool(json, "email_approval");
    computer.emailApprovalUntil = optionalString(json, "email_approval_until");
}

void from_json(const nlohmann::json& json, AccessRequest& request) {
    request.id = json::requiredString(json, "id");
    // Any text is accepted here; acting on a status is left to the code that uses the record.
    request.status = json::requiredString(json, "status");
    request.hostFingerprint = json::requiredString(json, "host_fingerprint");
    request.hostName = json::requiredString(json, "host_name");
    request.requesterName = optionalString(json, "requester_name");
    request.requesterPlatform = optionalString(json, "requester_platform");
    request.requesterSigningKey = optionalString(json, "requester_signing_key");
    request.requesterAgreementKey = optionalString(json, "requester_agreement_key");
    request.commitment = optionalString(json, "commitment");
    request.requesterNonce = optionalString(json, "requester_nonce");
    request.approverName = optionalString(json, "approver_name");
    request.approverNonce = optionalString(json, "approver_nonce");
    request.hostAgreementKey = optionalString(json, "host_agreement_key");
    request.approverIsMe = json::optionalBool(json, "approver_is_me");
}

}  // namespace kelpo
