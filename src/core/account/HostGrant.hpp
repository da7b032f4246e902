#pragma once
// Delivery of a grant to a host by the approving device: it connects to the host through the host's
// relay as an ordinary viewer, runs the end-to-end handshake, sends the sealed grant (60), answers the
// host's connection-PIN prompts (70, 72) through a callback, and waits for the host's result (61).
// The account service plays no part.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/connection/Relay.hpp"
#include "core/trust/GrantMessage.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;

namespace HostGrant {

/// Asks the user for the host's connection PIN. Takes the problem with the previous answer (nothing for
/// a first prompt, else "Wrong PIN — n attempts left") and returns the PIN typed, or nothing when the
/// user gave up. Called on the delivering thread, possibly several times in one delivery; the delivery
/// waits for it, so whoever shows the prompt must answer it (with nothing when the prompt goes away).
using PINPrompt = std::function<std::optional<std::string>(const std::optional<std::string>& problem)>;

struct Options {
    /// From the relay login on: when the host's result has not come by then, the connection is closed.
    std::chrono::steady_clock::duration watchdog = std::chrono::seconds(150);
    /// Opening the relay connection and waiting for its challenge.
    RelayLimits relay;
};

/// Delivers `grant` to `host` (its relay, fingerprint, agreement key and name) as `identity`, and
/// returns once the host has accepted it. Blocks the calling thread for the whole delivery; the only
/// ways it ends are the host's result, a failure, the PIN prompt answering nothing, or the watchdog.
/// The connection is closed and the watchdog thread joined before it returns or throws.
///
/// Throws, before connecting, AccountError::server(0, ...) when the host's fingerprint is not 32 bytes
/// or its agreement key, or a key of the grant, is not a valid P-256 point. Throws what
/// Relay::connect throws, unchanged, when the relay connection cannot be opened. Then
/// AccountError::server(0, text) with text:
/// - name + ": " + the host's reason, when the host refuses the grant;
/// - "bad answer" for a result with an empty payload;
/// - name + ": too many wrong PINs, try again later" when the host locks its PIN;
/// - "PIN not entered" when `pin` answers nothing;
/// - name + " did not answer: is it online?" for every other failure (relay refusal, unexpected
///   message, handshake failure, closed connection, undecryptable record, oversized inner frame, the
///   watchdog).
/// Names and reasons from the host are cleaned of control characters first.
/// `stop` (for an owner going away) ends the opening of the relay connection at once, with what
/// Relay::connect throws then, and later closes the connection as the watchdog does.
void send(const GrantMessage& grant, const KnownHost& host, const DeviceIdentity& identity, const PINPrompt& pin,
          const Options& options = {}, std::stop_token stop = {});

/// The problem text of a wrong PIN: "Wrong PIN — " + attempts left + " attempts left".
std::string wrongPINProblem(int attemptsLeft);

}  // namespace HostGrant
}  // namespace kelpo
