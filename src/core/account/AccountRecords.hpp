#pragma once
// The records of the account service's answers and the signed-in session kept in "account.json".
// Reading rules: snake_case keys; a required member that is missing, null or of another JSON type fails
// the whole record, an optional member that is null or missing reads as unset and one of another type
// fails it; other members are ignored. Failures are nlohmann::json exceptions. Plain values.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// The signed-in state: the account's email and the bearer token of every authenticated call.
struct AccountSession {
    std::string email;
    std::string token;

    bool operator==(const AccountSession&) const = default;
};

void to_json(nlohmann::json& json, const AccountSession& session);
void from_json(const nlohmann::json& json, AccountSession& session);

/// One computer of the signed-in account, as the service lists it. Read only, never written.
struct AccountComputer {
    AccountComputer() = default;
    AccountComputer(std::string name_, std::string fingerprint_, bool online_,
                    std::optional<bool> emailApproval_ = std::nullopt,
                    std::optional<std::string> emailApprovalUntil_ = std::nullopt)
        : name(std::move(name_)), fingerprint(std::move(fingerprint_)), online(online_),
          emailApproval(emailApproval_), emailApprovalUntil(std::move(emailApprovalUntil_)) {}

    std::string name;
    /// The host's 32-byte fingerprint as hex text, as the service sent it (any letter case).
    std::string fingerprint;
    bool online = false;
    /// True while the computer accepts email approval.
    std::optional<bool> emailApproval;
    /// ISO 8601 date and time at which that acceptance ends.
    std::optional<std::string> emailApprovalUntil;

    bool operator==(const AccountComputer&) const = default;

    /// The fingerprint text: the computer's identity in lists.
    const std::string& id() const { return fingerprint; }
    /// The fingerprint bytes; nothing when the text is not even-length hex.
    std::optional<Bytes> fingerprintData() const;
    /// "available until " + the end date formatted for the user ("HH:mm" today, "d MMM HH:mm"
    /// otherwise, in the local time zone); nothing unless `emailApproval` is true and the end date reads
    /// as an internet date and time (with or without fractional seconds).
    std::optional<std::string> emailApprovalUntilText() const;
};

void from_json(const nlohmann::json& json, AccountComputer& computer);

/// One access request, as the service reports it to the requester and to the account's other devices.
/// Keys and nonces are standard base64 text as sent; callers check them before use.
struct AccessRequest {
    /// Chosen by the service; the last path segment of the request's own calls.
    std::string id;
    /// "pending", "offered", "revealed", "approved", "denied" or "expired" are acted upon.
    std::string status;
    std::string hostFingerprint;
    std::string hostName;
    std::optional<std::string> requesterName;
    std::optional<std::string> requesterPlatform;
    std::optional<std::string> requesterSigningKey;
    std::optional<std::string> requesterAgreementKey;
    std::optional<std::string> commitment;
    std::optional<std::string> requesterNonce;
    std::optional<std::string> approverName;
    std::optional<std::string> approverNonce;
    std::optional<std::string> hostAgreementKey;
    /// The service's flag that the asking device is the approver; carried, not consulted.
    std::optional<bool> approverIsMe;

    bool operator==(const AccessRequest&) const = default;
};

void from_json(const nlohmann::json& json, AccessRequest& request);

}  // namespace kelpo
