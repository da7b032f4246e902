// Messages from the relay, read as the viewer and the host read them: the stream of frames a relay
// sends (challenge, login answer or refusal, pair result, presence, pings, pair outcomes, invite
// requests), each handed to its reader.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/connection/Relay.hpp"
#include "core/platform/Text.hpp"
#include "core/session/ViewerPresence.hpp"
#include "core/trust/InviteDecision.hpp"
#include "core/trust/PairOutcome.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/FixedIdentities.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

// Frames are handled in input order and share one `pings`, so an earlier frame can change how a
// later one is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same 16 bytes as requestID in MakeSeeds.cpp, so the pairOutcome frames of the
    // host-outcomes seed carry the ID that PairOutcome::read is given here.
    const Bytes requestID(16, 0x42);
    PendingPings pings;
    pings.sent();
    for (const auto& frame : fuzz::frames(ByteView(data, size))) {
        const ByteView payload = frame.payload;
        switch (frame.type) {
        case RelayMessage::challenge:
            (void)fuzz::viewerIdentity().sign(Relay::loginSignedData(payload, RelayRole::viewer, {}));
            break;
        case RelayMessage::authOK:
            (void)RelayFeatures::supportsInvitations(payload);
            (void)RelayFeatures::supportsEmailApproval(payload);
            break;
        case RelayMessage::error:
            (void)DVError::rejected(decodeUTF8Lossy(payload)).description();
            break;
        case RelayMessage::presence:
            // A payload of any length is taken: three bytes mean three lookups, an empty one none,
            // and no byte value from 0 to 255 may throw.
            for (uint8_t byte : payload) (void)ViewerPresence::stateFromByte(byte);
            break;
        case RelayMessage::inviteRequest:
            try {
                const auto request = InviteRequest::decode(payload);
                if (request.id.size() != 16 || request.signingKey.size() != 65 || request.agreementKey.size() != 65)
                    std::abort();
                (void)request.deviceKey();
            } catch (const ProtocolError& error) {
                // Truncation is the one refusal a bad request may end in; another ProtocolError
                // kind aborts, and other exceptions leave the function uncaught.
                if (error.kind() != ProtocolError::Kind::truncated) std::abort();
            }
            break;
        default:
            if (auto outcome = PairOutcome::read(frame.type, payload, requestID, pings)) {
                // A refusal has to carry a reason, even when the frame itself gave none.
                if (outcome->kind == PairOutcome::Kind::refused && outcome->reason.empty()) std::abort();
                // Records another ping after an unconfirmed outcome, so the following frames are
                // read with a newly sent one.
                if (outcome->kind == PairOutcome::Kind::unconfirmed) pings.sent();
            }
            break;
        }
        (void)relayRole(frame.type);
    }
    return 0;
}
