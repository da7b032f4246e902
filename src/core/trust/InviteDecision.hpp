#pragma once
// Host side: the relay's invite request (message 128), the pairing proof the host opened from it,
// and the host's ordered decision on it. Pure functions, safe from any thread.

#include <optional>
#include <string>

#include "core/platform/Bytes.hpp"
#include "core/trust/Invitation.hpp"

namespace kelpo {

struct InviteRequest {
    static constexpr uint8_t message = 128;

    /// The relay's 16-byte identifier of this request.
    Bytes id;
    /// The requesting device's 65-byte signing public key, as the relay authenticated it.
    Bytes signingKey;
    /// Its 65-byte key-agreement public key.
    Bytes agreementKey;
    /// The viewer's sealed pairing proof (may be empty).
    Bytes proof;

    bool operator==(const InviteRequest&) const = default;

    /// Reads id (16), signingKey (65), agreementKey (65) and the rest as proof; keys are not checked as
    /// points. Throws ProtocolError::truncated under 146 bytes.
    static InviteRequest decode(ByteView payload);
    /// The first 6 bytes of SHA-256 of signingKey as 12 lower-case hex characters.
    std::string deviceKey() const;
};

/// What the host read from a request's pairing proof.
struct OpenedProof {
    Bytes code;
    /// The signing public key sealed inside the proof.
    Bytes signingKey;
    std::string name;
    bool operator==(const OpenedProof&) const = default;
};

struct InviteDecision {
    enum class Kind { refuse, refuseConsumed, accept };

    Kind kind = Kind::refuse;
    /// The invitation used up, for refuseConsumed and accept.
    std::optional<Invitation> invitation;
    /// The refusal text, or for accept the cleaned device name.
    std::string text;

    static InviteDecision refuse(std::string reason) { return {Kind::refuse, std::nullopt, std::move(reason)}; }
    static InviteDecision refuseConsumed(Invitation invitation, std::string reason) {
        return {Kind::refuseConsumed, std::move(invitation), std::move(reason)};
    }
    static InviteDecision accept(Invitation invitation, std::string name) {
        return {Kind::accept, std::move(invitation), std::move(name)};
    }

    /// The invitation of refuseConsumed and accept; none for refuse.
    const std::optional<Invitation>& consumed() const { return invitation; }

    bool operator==(const InviteDecision&) const = default;

    /// The first rule that applies: no proof or a proof signed by another key than the relay
    /// authenticated: refuse "invalid proof"; no open invitation for the code: refuse "no open
    /// invitation with this code"; no connection PIN set: refuseConsumed "no connection PIN is set";
    /// otherwise accept under approvalName of the proof's name.
    static InviteDecision decide(const std::optional<OpenedProof>& opened, ByteView relaySigningKey,
                                 const Invitation::List& invitations, TimePoint now, bool pinSet);
};

}  // namespace kelpo
