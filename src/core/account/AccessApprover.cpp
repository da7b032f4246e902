/*
 * Answers another device's access request in two stages, with the users' comparison of a code
 * between them. The first sends a fresh nonce and the host's key, polls until the requester's
 * nonce appears, and turns it into a code and a grant once it fits the commitment. The second
 * takes that grant to the host and then closes the request. No state is kept between the stages,
 * so the caller carries the grant across.
 */
#include "core/account/AccessApprover.hpp"

#include <algorithm>

#include "core/account/AccessCode.hpp"
#include "core/account/AccountWaits.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo::AccessApprover {
namespace {

// A missing field and text that is not base64 both come out as nullopt, so the callers need one
// test for the two cases.
std::optional<Bytes> decoded(const std::optional<std::string>& text) {
    return text ? fromBase64(*text) : std::nullopt;
}

}  // namespace

Prepared prepare(const AccessRequest& request, const KnownHost& host, AccountClient& client, std::stop_token stop,
                 const Options& options) {
    std::optional<Bytes> signingKey = decoded(request.requesterSigningKey);
    std::optional<Bytes> agreementKey = decoded(request.requesterAgreementKey);
    std::optional<Bytes> commitment = decoded(request.commitment);
    if (!signingKey || signingKey->size() != 65 || !agreementKey || agreementKey->size() != 65 || !commitment)
        throw AccountError::tampered();

    // The requester is already bound by its commitment when it sees this nonce, so it cannot
    // choose its own nonce afterwards to steer the code.
    Bytes approverNonce = randomBytes(16);
    client.call("POST", AccountClient::objectPath("access-requests", request.id, "offer"),
                {{"approver_nonce", base64(approverNonce)}, {"host_agreement_key", base64(host.hostAgreementKey)}}, true,
                stop);
    for (;;) {
        if (stop.stop_requested()) throwCancelled();
        std::vector<AccessRequest> pending = client.pendingRequests(stop);
        // Only the nonce is taken from the fresh listing. The keys and the commitment stay those
        // of the request passed in, so a later change to them in the list has no effect.
        auto listed = std::find_if(pending.begin(), pending.end(), [&](const AccessRequest& r) { return r.id == request.id; });
        if (listed == pending.end()) throw AccountError::expired();
        std::optional<Bytes> requesterNonce = decoded(listed->requesterNonce);
        if (!requesterNonce) {
            pause(options.pollInterval, stop);
            continue;
        }
        if (!constantTimeEqual(AccessCode::commitment(*requesterNonce, *signingKey, *agreementKey), *commitment)) {
            try {
                client.finish(request.id, false, stop);
            } catch (...) {
                // The request is refused in any case.
            }
            throw AccountError::tampered();
        }
        return Prepared{AccessCode::sas(*requesterNonce, approverNonce, *signingKey, *agreementKey, host.hostFingerprint,
                                        host.hostAgreementKey),
                        GrantMessage{*signingKey, *agreementKey, request.requesterName.value_or("Device")}};
    }
}

void approve(const AccessRequest& request, const GrantMessage& grant, const KnownHost& host, AccountClient& client,
             const DeviceIdentity& identity, const HostGrant::PINPrompt& pin, std::stop_token stop,
             const HostGrant::Options& delivery) {
    // The requester adds the host as soon as it reads the approval, so the host must hold the
    // grant before the request is finished.
    HostGrant::send(grant, host, identity, pin, delivery);
    client.finish(request.id, true, stop);
}

}  // namespace kelpo::AccessApprover
