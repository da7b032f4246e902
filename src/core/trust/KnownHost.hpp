#pragma once
// A paired host as the viewer keeps it, its JSON form in "hosts.json", and the operations the viewer
// runs on its list of known hosts. Values only, safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connection/Relay.hpp"
#include "core/platform/Bytes.hpp"
#include "core/trust/JSONValues.hpp"
#include "core/trust/PairingLink.hpp"

namespace kelpo {

struct KnownHost {
    /// As received (uncleaned); cleaned with sanitizedName wherever shown or compared.
    std::string name;
    RelayEndpoint relay;
    /// SHA-256 of the host's signing public key: identifies the host.
    Bytes hostFingerprint;
    /// The 65-byte key-agreement public key every session is sealed to.
    Bytes hostAgreementKey;
    TimePoint paired;
    /// Set for a host added with a code sent by email.
    std::optional<bool> addedByEmail;
    /// Set once the first connection PIN typed for such a host was accepted.
    std::optional<bool> emailPINConfirmed;

    using List = std::vector<KnownHost>;

    bool operator==(const KnownHost&) const = default;

    /// The link's host: its name, relay, fingerprint and key; paired now; flags unset. The code is dropped.
    static KnownHost fromLink(const PairingLink& link);

    /// addedByEmail is true and emailPINConfirmed is not.
    bool needsFirstPINWarning() const;
    /// The warning shown before the first PIN of a host added with an email code.
    std::string firstPINWarning() const;

    /// The first entry of another host (other fingerprint) whose cleaned, lower-cased name equals the
    /// cleaned, lower-cased `name`; nothing when there is none.
    static std::optional<KnownHost> namesake(const List& list, std::string_view name, ByteView fingerprint);
    /// The list with emailPINConfirmed set on every entry of the fingerprint that was added by email.
    static List confirmingEmailPIN(const List& list, ByteView fingerprint);
};

/// Keys are the field names; byte fields standard base64, "paired" ISO-8601, "relay" the relay's
/// object; unset flags are left out and a null flag reads as unset. Reading throws
/// nlohmann::json::exception on a missing required key or a wrong value kind.
void to_json(nlohmann::json& out, const KnownHost& host);
void from_json(const nlohmann::json& in, KnownHost& host);

}  // namespace kelpo
