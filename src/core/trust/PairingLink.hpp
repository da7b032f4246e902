#pragma once
// The pairing link "kelpo://pair?r=…&p=…&h=…&k=…&c=…&n=…": the relay to use, the host's identity, a
// one-time code and the host's name. A value; parsing and writing are pure and safe from any thread.

#include <string>
#include <string_view>

#include "core/connection/Relay.hpp"
#include "core/platform/Bytes.hpp"

namespace kelpo {

struct PairingLink {
    RelayEndpoint relay;
    /// SHA-256 of the host's signing public key (32 bytes when parsed).
    Bytes hostFingerprint;
    /// The host's 65-byte uncompressed P-256 key-agreement public key (not checked as a point).
    Bytes hostAgreementKey;
    /// The one-time pairing code (16 bytes when parsed).
    Bytes code;
    /// The host's name exactly as the link carries it (not cleaned).
    std::string hostName;

    bool operator==(const PairingLink&) const = default;

    /// The link's text form, items in the order r, p, h, k, c, n. Never fails; a pin that is not
    /// standard base64 gives an empty p (which parse refuses).
    std::string url() const;

    /// Parses a link (surrounding whitespace ignored; scheme "kelpo" and host "pair" compared exactly;
    /// p, h, k, c strict base64url of 32, 32, 65 and 16 bytes; a missing or empty n gives "host").
    /// Throws DVError::badPairingLink for every fault.
    static PairingLink parse(std::string_view text);
};

}  // namespace kelpo
