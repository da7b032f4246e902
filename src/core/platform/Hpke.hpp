#pragma once
// HPKE (RFC 9180) in authenticated mode with the one suite this system uses: DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-256-GCM. A sender context seals records for one recipient key; the matching recipient
// context opens them, in the order they were sealed. Each context keeps its own sequence number and one
// reusable cipher context, so a record costs the same whatever its position. A context is used by one
// caller at a time; its key material is wiped when it is destroyed.

#include <cstdint>
#include <memory>
#include <span>

#include "core/platform/Crypto.hpp"

namespace kelpo::crypto {

/// The suite's identifiers and sizes.
namespace hpke {
inline constexpr uint8_t modeAuth = 0x02;
inline constexpr uint16_t kemId = 0x0010;   // DHKEM(P-256, HKDF-SHA256)
inline constexpr uint16_t kdfId = 0x0001;   // HKDF-SHA256
inline constexpr uint16_t aeadId = 0x0002;  // AES-256-GCM
inline constexpr size_t encapsulatedKeyLength = 65;
inline constexpr size_t tagLength = 16;
}  // namespace hpke

/// Sealing side of one HPKE context.
class HpkeSender {
public:
    /// Encapsulates to `recipientPublicKey` (65-byte point) with a fresh ephemeral key, authenticated by
    /// `senderKey`. Throws CryptoError when the recipient key is not a valid point.
    HpkeSender(ByteView recipientPublicKey, ByteView info, const P256PrivateKey& senderKey);
    /// The same with a given ephemeral key, for known-answer tests only: a fixed ephemeral key breaks the
    /// security of every record sealed with it.
    static HpkeSender withEphemeralKeyForTesting(ByteView recipientPublicKey, ByteView info,
                                                 const P256PrivateKey& senderKey, const P256PrivateKey& ephemeral);
    ~HpkeSender();
    HpkeSender(HpkeSender&&) noexcept;
    HpkeSender& operator=(HpkeSender&&) noexcept;

    /// The 65-byte ephemeral public point the recipient needs.
    const Bytes& encapsulatedKey() const;
    /// Ciphertext followed by its 16-byte tag; advances the sequence number. Throws CryptoError once the
    /// sequence numbers are used up.
    Bytes seal(ByteView plaintext, ByteView aad = {});

private:
    struct State;
    explicit HpkeSender(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Opening side of one HPKE context.
class HpkeRecipient {
public:
    /// Decapsulates `encapsulatedKey` with `recipientKey`, authenticating the sender by `senderPublicKey`.
    /// Throws CryptoError when either point is invalid.
    HpkeRecipient(ByteView encapsulatedKey, ByteView info, const P256PrivateKey& recipientKey,
                  ByteView senderPublicKey);
    ~HpkeRecipient();
    HpkeRecipient(HpkeRecipient&&) noexcept;
    HpkeRecipient& operator=(HpkeRecipient&&) noexcept;

    /// The plaintext of the next record in sequence; advances the sequence number only on success. Throws
    /// CryptoError when the record does not open (wrong keys or info, a changed byte, a record out of turn,
    /// fewer bytes than the tag).
    Bytes open(ByteView ciphertext, ByteView aad = {});
    /// The same, written into `out`, which must hold exactly `ciphertext.size() - overhead` bytes (throws
    /// CryptoError otherwise); `out` is wiped when the record does not open.
    void openInto(ByteView ciphertext, ByteView aad, std::span<uint8_t> out);

    /// Bytes a sealed record has beyond its plaintext (the tag).
    static constexpr size_t overhead = 16;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The steps of the suite, exposed so that the known-answer test can check each intermediate value.
namespace hpke {

Bytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm);
Bytes labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, size_t length);

/// The KEM's shared secret of AuthEncap with the given ephemeral key (encapsulated key = its public point).
Bytes authEncap(const P256PrivateKey& ephemeral, ByteView recipientPublicKey, const P256PrivateKey& senderKey);
/// The KEM's shared secret of AuthDecap. Throws CryptoError for an invalid point.
Bytes authDecap(ByteView encapsulatedKey, const P256PrivateKey& recipientKey, ByteView senderPublicKey);

/// The key schedule of mode_auth without a pre-shared key. Wipes its secrets on destruction.
struct KeySchedule {
    Bytes context;
    Bytes secret;
    Bytes key;
    Bytes baseNonce;
    Bytes exporterSecret;
    ~KeySchedule();
};
KeySchedule keySchedule(ByteView sharedSecret, ByteView info);

}  // namespace hpke
}  // namespace kelpo::crypto
