/*
 * Splits the relay's request into its fields and decides on it once the host has opened the proof.
 * The checks run from the proof to the invitation to the PIN, and their order determines whether
 * an invitation is used up.
 */
#include "core/trust/InviteDecision.hpp"

#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

InviteRequest InviteRequest::decode(ByteView payload) {
    ByteReader r(payload);
    InviteRequest request;
    request.id = r.take(16);
    request.signingKey = r.take(65);
    request.agreementKey = r.take(65);
    request.proof = r.rest();
    return request;
}

std::string InviteRequest::deviceKey() const { return shortFingerprint(crypto::sha256(signingKey)); }

InviteDecision InviteDecision::decide(const std::optional<OpenedProof>& opened, ByteView relaySigningKey,
                                      const Invitation::List& invitations, TimePoint now, bool pinSet) {
    if (!opened) return refuse("invalid proof");
    // Comparing with both end iterators makes keys of different length unequal.
    if (!std::equal(opened->signingKey.begin(), opened->signingKey.end(), relaySigningKey.begin(),
                    relaySigningKey.end()))
        return refuse("invalid proof");
    auto matched = Invitation::matching(invitations, opened->code, now);
    if (!matched) return refuse("no open invitation with this code");
    // Tested after the match so that this refusal can carry the invitation it consumes.
    if (!pinSet) return refuseConsumed(*matched, "no connection PIN is set");
    return accept(*matched, approvalName(opened->name));
}

}  // namespace kelpo
