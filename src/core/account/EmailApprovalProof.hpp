#pragma once
// The approval proof of email approval: an HPKE message (authenticated mode) from the viewer to the
// host that shows the viewer holds the approved agreement key, and names its signing key and the
// approval's nonce. The viewer sends it as 132; the host finds it in the request (130). Stateless.

#include "core/connection/Identity.hpp"
#include "core/platform/Bytes.hpp"

namespace kelpo {

struct EmailApprovalProof {
    /// What a host reads from a proof that opens.
    struct Opened {
        Bytes signingKey;
        Bytes nonce;
        bool operator==(const Opened&) const = default;
    };

    /// "KP1 email approval" followed by the host's 32-byte fingerprint.
    static Bytes info(ByteView hostFingerprint);

    /// The viewer's proof: encapsulated key (65) ‖ the sealed signing public key and `nonce` (97 bytes
    /// with the tag for a 16-byte nonce). Throws CryptoError when the host key is not a P-256 point.
    static Bytes seal(ByteView nonce, const DeviceIdentity& identity, ByteView hostAgreementKey,
                      ByteView hostFingerprint);

    /// The host's side: opens a proof sealed by `viewerAgreementKey` for this host. Throws
    /// DVError::handshake("short approval proof") for 81 bytes or fewer, DVError::handshake("bad approval
    /// proof") for a plaintext other than 81 bytes, and CryptoError for an invalid key or a proof that does
    /// not open.
    static Opened open(ByteView proof, ByteView viewerAgreementKey, const DeviceIdentity& identity,
                       ByteView hostFingerprint);
};

}  // namespace kelpo
