#pragma once
// The host card of email approval: the host's key-agreement public key signed with its signing key, so
// that a viewer seals its proof to the right computer. The host announces it to the relay in its
// email-approval state (129); the viewer receives it, with the host's signing key, as 131. Stateless.

#include <cstdint>
#include <optional>

#include "core/connection/Identity.hpp"
#include "core/platform/Bytes.hpp"

namespace kelpo::HostCard {

/// The longest approval window a state payload announces, in seconds (7 days).
inline constexpr uint32_t maxSecondsLeft = 604'800;

/// What the card's signature covers: "KP1 host agreement key" ‖ fingerprint ‖ agreement key (119 bytes
/// for well-formed inputs; lengths are not checked).
Bytes message(ByteView hostFingerprint, ByteView agreementKey);

/// The host's email-approval state (129): 0x00 when `secondsLeft` is absent or 0; otherwise 0x01 ‖ the
/// identity's agreement key ‖ u32 big-endian min(secondsLeft, 604800) ‖ DER signature of the card text.
/// Throws the signing error. Any thread.
Bytes statePayload(std::optional<uint32_t> secondsLeft, const DeviceIdentity& identity);

/// Checks a card (131: signing key 65 ‖ agreement key 65 ‖ DER signature) against the expected host
/// fingerprint and returns the host's 65-byte agreement key. The signature must cover the card text
/// built from `hostFingerprint`, not a value of the card. Throws AccountError::tampered on any fault.
Bytes verify(ByteView card, ByteView hostFingerprint);

}  // namespace kelpo::HostCard
