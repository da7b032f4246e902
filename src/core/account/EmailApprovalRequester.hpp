#pragma once
// The viewer's side of email approval: presents the account service's signed approval to the computer
// through the relay (role emailApproval), checks the computer's signed host card, sends the sealed
// proof and waits for the computer's verdict. Stateless; `run` blocks its caller.

#include <chrono>
#include <stdexcept>
#include <stop_token>

#include "core/account/AccountRecords.hpp"
#include "core/connection/Identity.hpp"
#include "core/connection/Relay.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo::EmailApprovalRequester {

struct Options {
    /// The whole conversation after the login ends by this time: the connection is then cut.
    std::chrono::steady_clock::duration watchdog = std::chrono::seconds(90);
    RelayLimits relayLimits;
};

/// Thrown by `run` when its stop token was triggered: nothing was added, whatever the computer said.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

/// Presents `document` for `computer` and returns the computer as a new known host (sanitized name,
/// `relay`, its fingerprint, the agreement key of its verified card, paired now, addedByEmail true).
/// Stores nothing: the caller adds it to the known hosts (ViewerPairing::addingAccountHost) and saves.
/// Before any network use: AccountError::server(0, "bad computer") for a fingerprint that is not hex of
/// 32 bytes; EmailApproval::Failure for a document that does not parse; AccountError::tampered for one
/// naming another computer or other keys. The relay login's errors pass unchanged. After the login: the
/// relay's error frame becomes AccountError::server(0, its reason); the card check and `checkKnown`
/// throw AccountError; a refusal gives N + " did not accept this device", and any other failure (a
/// closed connection, another frame, the watchdog) N + " could not be reached: " + its description, N
/// being the sanitized computer name. Every path after the login closes the connection. `stop` closes
/// it too, and then `run` throws Cancelled.
KnownHost run(const AccountComputer& computer, const std::string& document, const DeviceIdentity& identity,
              const KnownHost::List& knownHosts, const RelayEndpoint& relay, const Options& options = {},
              std::stop_token stop = {});

/// Returns when no host in `hosts` has `fingerprint`, or the first that has it has `agreementKey`
/// (constant time); otherwise throws AccountError::server(0, K + " answered with different keys than
/// the ones this device knows: stopped. Forget that computer first if this is intended."), K being that
/// known host's sanitized name.
void checkKnown(const KnownHost::List& hosts, ByteView fingerprint, ByteView agreementKey);

}  // namespace kelpo::EmailApprovalRequester
