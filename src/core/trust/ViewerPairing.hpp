#pragma once
// The viewer's side of becoming known to a host by a pairing link, and of taking hosts into the
// known-host list. Stateless; the checks are pure and safe on any thread, `pair` blocks its caller.

#include <stop_token>
#include <string_view>

#include "core/connection/Identity.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/PairingLink.hpp"

namespace kelpo::ViewerPairing {

/// Pairs with the host of a link: parses it, checks it against the known hosts, seals a proof of its
/// code for the host, logs in to the link's relay with role pairViewer and waits for the pair result
/// (114) for as long as the host takes. When the host accepts, the host is saved at the front of
/// `hosts` in place of earlier entries of its fingerprint, and returned.
/// Throws DVError::badPairingLink, DVError::rejected (conflict, relay refusal, host refusal),
/// DVError::unexpected (another frame first), DVError::closed (connection ended or `stop` requested),
/// CryptoError (the link's key is not a point), the connection's errors, and the save's error (the host
/// accepted, but the list does not hold it). The connection is closed on every path. Blocks; `stop`
/// ends the wait by closing the connection.
KnownHost pair(std::string_view link, std::string_view deviceName, const DeviceIdentity& identity,
               const JSONListFile<KnownHost>& hosts, std::stop_token stop = {});

/// The extra data of the pairing login: the link's fingerprint, the relay token of its code, the
/// viewer's agreement key and the proof of the code under `deviceName` cleaned (292 to 355 bytes).
/// Throws CryptoError when the link's agreement key is not a P-256 point.
Bytes loginExtra(const PairingLink& link, std::string_view deviceName, const DeviceIdentity& identity);

/// Refuses (DVError::rejected) a link whose host is known under its fingerprint with another agreement
/// key or relay; only the first entry of that fingerprint is looked at, names are not compared.
void checkNotConflicting(const PairingLink& link, const KnownHost::List& hosts);

/// A known host of another identity bearing the link's host name (cleaned, lower-cased).
std::optional<KnownHost> namesake(const PairingLink& link, const KnownHost::List& hosts);

/// The list with an account-reported host in front when its fingerprint is new; unchanged when the
/// host is known with the same agreement key; DVError::rejected when known with another key.
KnownHost::List addingAccountHost(const KnownHost& host, const KnownHost::List& hosts);

}  // namespace kelpo::ViewerPairing
