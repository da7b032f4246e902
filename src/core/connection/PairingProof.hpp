#pragma once
// The pairing proof: a viewer shows a host, through the relay, that it knows the one-time code of a
// pairing link, and tells the host its signing key and name. The relay sees only the relay token (a
// digest of the code) and a sealed HPKE message that only the host can open, which also proves the
// viewer's agreement key. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "core/connection/Identity.hpp"

namespace kelpo {

struct PairingProof {
    /// Longest name carried, in UTF-8 bytes.
    static constexpr size_t nameLimit = 64;
    /// Proofs shorter than this are refused before any decryption.
    static constexpr size_t minimumLength = 147;

    /// What a host learns from a proof that opens. None of the fields is checked here.
    struct Opened {
        Bytes code;
        Bytes signingKey;
        std::string name;
    };

    /// SHA-256 of "KP1 relay token" followed by the code: 32 bytes. Cannot fail.
    static Bytes relayToken(ByteView code);

    /// The HPKE info of a proof: "KP1 pair" followed by the host's 32-byte fingerprint.
    static Bytes info(ByteView hostFingerprint);

    /// The viewer's proof for the host: its encapsulated key (65 bytes), then the sealed code, the viewer's
    /// signing public key and the first 64 bytes of the name's UTF-8 form (cut on bytes). Throws CryptoError
    /// when the host key is not a valid P-256 point.
    static Bytes seal(ByteView code, std::string_view name, const DeviceIdentity& identity, ByteView hostAgreementKey,
                      ByteView hostFingerprint);

    /// The host's side: opens a proof sealed by `viewerAgreementKey` for this host. Throws
    /// DVError::handshake("short pairing proof") for fewer than 147 bytes or a plaintext under 81 bytes, and
    /// CryptoError for an invalid viewer key or a proof that does not open (another key, another host
    /// fingerprint, a changed byte). The name is decoded with U+FFFD for every invalid sequence.
    static Opened open(ByteView proof, ByteView viewerAgreementKey, const DeviceIdentity& identity,
                       ByteView hostFingerprint);
};

}  // namespace kelpo
