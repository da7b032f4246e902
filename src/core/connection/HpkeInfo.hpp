#pragma once
// Info strings of the end-to-end HPKE contexts, shared by the channel handshake and the proofs.

#include <string_view>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// The UTF-8 bytes of `label`, then the viewer nonce, then the host nonce, with no separator and no length
/// prefix (71 bytes for "KP1 h2v" or "KP1 v2h" with 32-byte nonces). Both ends pass the viewer nonce first.
/// Cannot fail; pure.
inline Bytes hpkeInfo(std::string_view label, ByteView viewerNonce, ByteView hostNonce) {
    Bytes info(label.begin(), label.end());
    info.insert(info.end(), viewerNonce.begin(), viewerNonce.end());
    info.insert(info.end(), hostNonce.begin(), hostNonce.end());
    return info;
}

}  // namespace kelpo
