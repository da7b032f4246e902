#pragma once
// What an approving device hands to a host for a new device: its two public keys and its name.

#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo {

struct GrantMessage {
    /// The new device's 65-byte uncompressed P-256 signing public key.
    Bytes signingKey;
    /// Its 65-byte uncompressed P-256 key-agreement public key.
    Bytes agreementKey;
    std::string name;

    bool operator==(const GrantMessage&) const = default;
};

}  // namespace kelpo
