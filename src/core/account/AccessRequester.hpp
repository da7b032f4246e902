#pragma once
// The requester side of approval by another device: registers a commitment over a fresh nonce and this
// device's keys, polls the request, reveals the nonce once another device offered the host's key,
// reports the matching code, and reports the host to add once the request is approved. It talks only to
// the account service and writes nothing.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include "core/account/AccountClient.hpp"
#include "core/connection/Relay.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;

namespace AccessRequester {

/// The request exists on the service.
struct WaitingForApprover {
    bool operator==(const WaitingForApprover&) const = default;
};
/// The approver offered and this device revealed its nonce: the code to compare, and who approves.
struct Confirm {
    std::string code;
    std::string approver;
    bool operator==(const Confirm&) const = default;
};
/// The approving device finished the request with approval: the host to add.
struct Approved {
    KnownHost host;
    bool operator==(const Approved&) const = default;
};
using Step = std::variant<WaitingForApprover, Confirm, Approved>;

struct Options {
    /// The pause between two polls of the request.
    std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
    /// The relay a new host is reached through: the built-in one.
    std::function<RelayEndpoint()> relay = &DefaultRelay::endpoint;
};

/// Runs one request for `computer` on the calling (worker) thread. Each step is handed to `step` on the
/// main thread through `main`, and the run goes on only once it has returned: waitingForApprover, then
/// at most one Confirm, then Approved, after which `run` returns. Throws AccountError::server(0, "bad
/// computer") for a fingerprint that is not hex; AccountError::denied, expired or tampered as the request
/// ends; the client's errors unchanged (nothing is retried); net::NetworkError (cancelled) once `stop` is
/// requested, at the next check or during a pause. The request is left on the service when the run fails.
void run(const AccountComputer& computer, AccountClient& client, const DeviceIdentity& identity,
         const std::function<void(const Step&)>& step, const MainExecutor& main, std::stop_token stop,
         const Options& options = {});

}  // namespace AccessRequester
}  // namespace kelpo
