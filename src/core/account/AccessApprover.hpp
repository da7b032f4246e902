#pragma once
// The approver side of approval by another device: offers this device's nonce and the host's agreement
// key for another device's request, waits until that device reveals its nonce, checks its commitment
// and gives the matching code and the grant to deliver; after the users compared the codes, delivers the
// grant to the host and finishes the request.

#include <chrono>
#include <stop_token>
#include <string>

#include "core/account/AccountClient.hpp"
#include "core/account/HostGrant.hpp"
#include "core/trust/GrantMessage.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo::AccessApprover {

struct Prepared {
    /// The matching code to show ("ddd ddd").
    std::string code;
    /// The requester's keys and name, for the host.
    GrantMessage grant;
};

struct Options {
    /// The pause between two listings while the requester has not revealed its nonce.
    std::chrono::milliseconds pollInterval{std::chrono::milliseconds(1500)};
};

/// Offers for `request` (as the pending list showed it) with `host`, this device's known host of the
/// request's fingerprint, then polls the pending list until the requester reveals its nonce. Blocks on
/// the calling (worker) thread without a limit of its own. Throws AccountError::tampered, with nothing
/// sent, when the request's keys are not 65 bytes of base64 or its commitment is not base64;
/// AccountError::expired when the request leaves the list; AccountError::tampered after finishing the
/// request as not approved (its outcome ignored) when the revealed nonce does not match the commitment;
/// the client's errors unchanged; net::NetworkError (cancelled) once `stop` is requested.
Prepared prepare(const AccessRequest& request, const KnownHost& host, AccountClient& client, std::stop_token stop = {},
                 const Options& options = {});

/// Delivers `grant` (from prepare) to `host` with HostGrant::send as `identity`, asking for the host's
/// PIN through `pin`, then finishes `request` as approved. A failed delivery is thrown unchanged and the
/// request is not finished; a failed finish is thrown after the grant was delivered. Blocks the
/// calling (worker) thread.
void approve(const AccessRequest& request, const GrantMessage& grant, const KnownHost& host, AccountClient& client,
             const DeviceIdentity& identity, const HostGrant::PINPrompt& pin, std::stop_token stop = {},
             const HostGrant::Options& delivery = {});

}  // namespace kelpo::AccessApprover
