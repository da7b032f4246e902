#pragma once
// This device's long-lived identity: a P-256 signing key and a P-256 key-agreement key, kept in the file
// "identity.json" of a data folder. Peers know the device by `fingerprint`, the SHA-256 of its signing
// public key. Keys are software keys held in memory (this platform has no secure key store).

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/platform/Crypto.hpp"
#include "core/platform/Hpke.hpp"

namespace kelpo {

/// A stored identity that cannot be used: damaged, of the enclave kind, or with invalid keys.
class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Immutable after construction; one instance is shared by every connection, from any thread at once.
class DeviceIdentity {
public:
    static constexpr const char* fileName = "identity.json";

    /// The identity stored in folder/"identity.json"; when that file does not exist, a new identity is
    /// made and stored (folders 0700, file 0600). A file is never replaced: when another process creates
    /// it first, that file is loaded and returned. Throws IdentityError for a file that exists but cannot
    /// be used (nothing is written then), and std::filesystem::filesystem_error when the file cannot be
    /// read for any reason other than its absence, or cannot be written. Blocking file I/O.
    static std::shared_ptr<const DeviceIdentity> loadOrCreate(const std::filesystem::path& folder);

    /// An identity of the given keys; stores nothing.
    DeviceIdentity(crypto::P256PrivateKey signingKey, crypto::P256PrivateKey agreementKey);

    /// ECDSA P-256 SHA-256 signature over `message` with the signing key, DER form (at most 72 bytes).
    Bytes sign(ByteView message) const;
    /// An HPKE sender context in authenticated mode to the recipient's 65-byte agreement key with `info`,
    /// authenticated by this identity's agreement key. Throws CryptoError for an invalid recipient key.
    crypto::HpkeSender hpkeSender(ByteView recipientAgreementKey, ByteView info) const;

    /// SHA-256 of the 65 bytes of `signingPublicKey()`, worked out on each call.
    Bytes fingerprint() const;
    const Bytes& signingPublicKey() const { return signingKey_.publicKey(); }
    const Bytes& agreementPublicKey() const { return agreementKey_.publicKey(); }
    /// Always false: keys are software keys on this platform.
    bool usesSecureEnclave() const { return false; }

    /// The private keys, for the HPKE recipient contexts of the channel and the proofs.
    const crypto::P256PrivateKey& signingKey() const { return signingKey_; }
    const crypto::P256PrivateKey& agreementKey() const { return agreementKey_; }

private:
    crypto::P256PrivateKey signingKey_;
    crypto::P256PrivateKey agreementKey_;
};

}  // namespace kelpo
