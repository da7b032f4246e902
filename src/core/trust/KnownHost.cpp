/*
 * Builds a stored host record from a pairing link, answers questions about it, and carries it to
 * and from JSON. Entries are told apart by fingerprint, while names are cleaned and lower-cased
 * only to find look-alikes. The list operations leave the list they are given untouched, so a
 * caller must keep and store what they return.
 */
#include "core/trust/KnownHost.hpp"

#include "core/platform/Locale.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

KnownHost KnownHost::fromLink(const PairingLink& link) {
    KnownHost host;
    host.name = link.hostName;
    host.relay = link.relay;
    host.hostFingerprint = link.hostFingerprint;
    host.hostAgreementKey = link.hostAgreementKey;
    host.paired = std::chrono::system_clock::now();
    return host;
}

// An unset flag equals neither true nor false here: an unset addedByEmail gives no warning, and an
// unset emailPINConfirmed still does.
bool KnownHost::needsFirstPINWarning() const { return addedByEmail == true && emailPINConfirmed != true; }

std::string KnownHost::firstPINWarning() const {
    return "First connection to " + sanitizedName(name) +
           " added with an email code: type your PIN only if you just added this computer yourself.";
}

std::optional<KnownHost> KnownHost::namesake(const List& list, std::string_view name, ByteView fingerprint) {
    std::string target = lowercased(sanitizedName(name));
    for (const auto& host : list) {
        // Lengths are compared too, so a shorter or longer fingerprint counts as another host.
        // Skipping the host's own entry keeps it from being reported as its own namesake.
        if (std::equal(host.hostFingerprint.begin(), host.hostFingerprint.end(), fingerprint.begin(), fingerprint.end()))
            continue;
        if (lowercased(sanitizedName(host.name)) == target) return host;
    }
    return std::nullopt;
}

KnownHost::List KnownHost::confirmingEmailPIN(const List& list, ByteView fingerprint) {
    List result = list;
    for (auto& host : result) {
        bool same = std::equal(host.hostFingerprint.begin(), host.hostFingerprint.end(), fingerprint.begin(),
                               fingerprint.end());
        // A host not added by email keeps its flag unset, so the member stays out of its JSON.
        if (same && host.addedByEmail == true) host.emailPINConfirmed = true;
    }
    return result;
}

void to_json(nlohmann::json& out, const KnownHost& host) {
    out = nlohmann::json::object();
    json::setIfPresent(out, "addedByEmail", host.addedByEmail);
    json::setIfPresent(out, "emailPINConfirmed", host.emailPINConfirmed);
    out["hostAgreementKey"] = base64(host.hostAgreementKey);
    out["hostFingerprint"] = base64(host.hostFingerprint);
    out["name"] = host.name;
    out["paired"] = isoDate(host.paired);
    out["relay"] = host.relay;
}

void from_json(const nlohmann::json& in, KnownHost& host) {
    KnownHost read;
    read.name = json::requiredString(in, "name");
    if (!in.contains("relay")) json::fail("missing key \"relay\"");
    read.relay = in.at("relay").get<RelayEndpoint>();
    read.hostFingerprint = json::requiredBytes(in, "hostFingerprint");
    read.hostAgreementKey = json::requiredBytes(in, "hostAgreementKey");
    read.paired = json::requiredDate(in, "paired");
    read.addedByEmail = json::optionalBool(in, "addedByEmail");
    read.emailPINConfirmed = json::optionalBool(in, "emailPINConfirmed");
    // Assigned only after every member was read, so a throw above leaves the caller's host as it
    // was.
    host = std::move(read);
}

}  // namespace kelpo
