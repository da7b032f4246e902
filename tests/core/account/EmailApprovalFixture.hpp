#pragma once
// Shared pieces of the email-approval tests: a viewer and a host identity, the service's test key, and
// a document body as an ordered list of members that a test can change before it is written out.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/connection/Identity.hpp"
#include "support/ApprovalSigner.hpp"
#include "support/LoopbackHost.hpp"

namespace kelpo::test {

/// A body as written: members in order, each value as raw JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string quote(const std::string& text) { return "\"" + text + "\""; }

/// The canonical members of the claims.
inline Members membersOf(const ApprovalSigner::Claims& claims) {
    return {{"agreement_key", quote(base64(claims.agreementKey))},
            {"device", quote(claims.device)},
            {"exp", std::to_string(claims.expires)},
            {"host", quote(hex(claims.hostFingerprint))},
            {"iat", std::to_string(claims.issued)},
            {"nonce", quote(hex(claims.nonce))},
            {"purpose", quote("KP1 email approval")},
            {"signing_key", quote(base64(claims.signingKey))},
            {"v", "1"}};
}

/// `{"key":value,...}` with `separator` between key and value.
inline std::string render(const Members& members, const std::string& separator = ":") {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += quote(members[i].first) + separator + members[i].second;
    }
    return out + "}";
}

inline void setMember(Members& members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) member.second = value;
    }
}

inline void removeMember(Members& members, const std::string& key) {
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
}

/// A viewer, a host and the service key, with claims valid at `now` for that viewer on that host.
struct ApprovalParties {
    static constexpr int64_t now = 1'700'000'000;

    ApprovalSigner service;
    std::shared_ptr<const DeviceIdentity> viewer = makeIdentity();
    std::shared_ptr<const DeviceIdentity> host = makeIdentity();
    ApprovalSigner::Claims claims = ApprovalSigner::claims(*viewer, host->fingerprint(), now);

    std::string document() const { return service.document(claims); }
    std::string document(const Members& members, const std::string& separator = ":") const {
        return service.document(render(members, separator));
    }
};

}  // namespace kelpo::test
