#pragma once
// Cryptographic primitives over OpenSSL 3.0: digests, MACs, key derivation, AEAD, P-256 keys
// (ECDSA, ECDH), Ed25519 verification and secure random bytes. Every function is safe from any thread;
// a key object may be used by several threads at once (its state never changes after construction).
// Failures throw CryptoError with a short text naming what failed.

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/platform/Bytes.hpp"

namespace kelpo {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// `count` bytes from the system's cryptographically secure source. Never fails (aborts if it cannot).
Bytes randomBytes(size_t count);

/// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(Bytes& secret);
/// The same for text that held a secret (base64 of a key, say).
void wipe(std::string& secret);
/// Frees the calling thread's OpenSSL state (random generators, error queue) now rather than at
/// thread exit; a thread that ends its owner's life calls it before letting go.
void releaseThreadCryptoState();

namespace crypto {

Bytes sha256(ByteView data);

/// Incremental SHA-256: feed bytes in any number of pieces, then take the 32-byte digest once.
/// One owner at a time; movable, not copyable.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    /// The digest of everything fed so far; the hasher then starts over empty.
    Bytes finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
Bytes hmacSHA256(ByteView key, ByteView data);
/// HKDF-SHA256 (RFC 5869): extract then expand.
Bytes hkdfExtract(ByteView salt, ByteView ikm);
Bytes hkdfExpand(ByteView prk, ByteView info, size_t length);
Bytes hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length);
/// PBKDF2-HMAC-SHA256 with any count from 1 to 2^32-1; throws CryptoError for 0 or when OpenSSL reports failure.
Bytes pbkdf2SHA256(ByteView password, ByteView salt, uint32_t iterations, size_t length);

/// AES-256-GCM with a 12-byte nonce; the result is ciphertext followed by the 16-byte tag.
Bytes aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
/// Nothing when the tag does not verify or the input is shorter than the tag.
std::optional<Bytes> aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertextAndTag);

/// AES-256-GCM bound to one key, its cipher contexts made once and reused for every record, so the cost of a
/// record depends only on its length. One caller at a time; the key schedule is wiped on destruction.
class AES256GCM {
public:
    /// Throws CryptoError when the key is not 32 bytes.
    explicit AES256GCM(ByteView key);
    ~AES256GCM();
    AES256GCM(const AES256GCM&) = delete;
    AES256GCM& operator=(const AES256GCM&) = delete;

    /// Ciphertext followed by the 16-byte tag; `nonce` is 12 bytes. Throws CryptoError on a wrong nonce length.
    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext);
    /// Nothing when the tag does not verify, the nonce is not 12 bytes or the input is shorter than the tag.
    std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertextAndTag);
    /// The same, written into `out`, which holds exactly the input's size less the tag. False when it
    /// does not open (or `out` has another size); `out` is then wiped.
    bool openInto(ByteView nonce, ByteView aad, ByteView ciphertextAndTag, std::span<uint8_t> out);

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

/// Ed25519 signature check with a 32-byte raw public key; false on any malformed input.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message);

/// An Ed25519 public key in its 32-byte raw form, accepted by the crypto library when made.
class Ed25519PublicKey {
public:
    /// Nothing unless the bytes are exactly 32 and form a raw Ed25519 public key.
    static std::optional<Ed25519PublicKey> fromRaw(ByteView raw);

    const Bytes& rawRepresentation() const { return raw_; }
    /// Whether `signature` (64 bytes) is this key's Ed25519 signature over `message`.
    bool isValidSignature(ByteView signature, ByteView message) const { return ed25519Verify(raw_, signature, message); }

    bool operator==(const Ed25519PublicKey&) const = default;

private:
    explicit Ed25519PublicKey(Bytes raw) : raw_(std::move(raw)) {}
    Bytes raw_;
};

/// True when the bytes are exactly 65, start with 0x04 and name a point on P-256.
bool isValidP256PublicKey(ByteView publicKey);
/// ECDSA P-256 SHA-256 verification of a DER signature against a 65-byte public key; false on any fault.
bool ecdsaP256Verify(ByteView publicKey, ByteView derSignature, ByteView message);

/// A P-256 private key held in memory.
class P256PrivateKey {
public:
    static P256PrivateKey generate();
    /// From the raw 32-byte big-endian scalar; throws CryptoError for a wrong length, 0 or a value >= n.
    static P256PrivateKey fromRaw(ByteView scalar);

    /// The raw scalar, padded to 32 bytes.
    Bytes rawRepresentation() const;
    /// The 65-byte uncompressed public point.
    const Bytes& publicKey() const;
    /// ECDSA with SHA-256 over `message`; DER signature.
    Bytes signDER(ByteView message) const;
    /// ECDH with a 65-byte peer point; the 32-byte x coordinate. Throws CryptoError for an invalid point.
    Bytes sharedSecret(ByteView peerPublicKey) const;

    struct State;
    explicit P256PrivateKey(std::shared_ptr<const State> state);

private:
    std::shared_ptr<const State> state_;
};

}  // namespace crypto
}  // namespace kelpo
