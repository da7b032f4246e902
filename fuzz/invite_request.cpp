// The host's reading of an invite request from the relay (128): the request, the viewer's sealed
// pairing proof in it, and the decision on it against one open invitation. Input: the payload.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/connection/PairingProof.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/InviteDecision.hpp"
#include "support/FixedIdentities.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& host = fuzz::hostIdentity();
    InviteRequest request;
    try {
        request = InviteRequest::decode(ByteView(data, size));
    } catch (const ProtocolError&) {
        return 0;
    }
    std::optional<OpenedProof> opened;
    try {
        auto proof = PairingProof::open(request.proof, request.agreementKey, host, host.fingerprint());
        if (proof.code.size() != 16 || proof.signingKey.size() != 65) std::abort();
        opened = OpenedProof{proof.code, proof.signingKey, proof.name};
    } catch (const DVError& error) {
        if (error.kind() != DVError::Kind::handshake) std::abort();
    } catch (const CryptoError&) {
    }
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    const Invitation::List invitations{Invitation::make(now, Bytes(16, 7)).first};
    for (bool pinSet : {false, true}) {
        const auto decision = InviteDecision::decide(opened, request.signingKey, invitations, now, pinSet);
        if (decision.kind == InviteDecision::Kind::accept && decision.text.size() > 64) std::abort();
    }
    return 0;
}
