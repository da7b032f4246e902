#pragma once
// The account service's signing of email-approval documents, for tests: an Ed25519 key pair made at
// test time, the canonical body of a set of claims written out by hand (not by the library's own
// encoder), and the document text base64url(body) "." base64url(signature over the domain and body).
// Immutable after construction; safe from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "core/connection/Identity.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo::test {

class ApprovalSigner {
public:
    /// What a document states, with the form of each member as the service writes it.
    struct Claims {
        Bytes hostFingerprint;
        Bytes signingKey;
        Bytes agreementKey;
        /// UTF-8; written in the canonical form (escapes for controls and everything beyond ASCII).
        std::string device = "Laptop";
        int64_t issued = 0;
        int64_t expires = 0;
        Bytes nonce;
    };

    /// A fresh key pair.
    ApprovalSigner();
    ~ApprovalSigner();
    ApprovalSigner(const ApprovalSigner&) = delete;
    ApprovalSigner& operator=(const ApprovalSigner&) = delete;

    /// The 32-byte raw public key, as a key and as the standard base64 the setting holds.
    crypto::Ed25519PublicKey publicKey() const;
    std::string publicKeyBase64() const;

    /// The Ed25519 signature (64 bytes) over `message`.
    Bytes sign(ByteView message) const;
    /// The document of a body given as it is, signed over "KP1 email approval\n" ‖ body.
    std::string document(std::string_view body) const;
    /// The document of the claims' canonical body.
    std::string document(const Claims& claims) const { return document(body(claims)); }

    /// Claims for `viewer` on the host: issued at `now`, expiring 300 s later, a random nonce.
    static Claims claims(const DeviceIdentity& viewer, ByteView hostFingerprint, int64_t now);
    /// The same for the device with these two public keys.
    static Claims claims(ByteView signingKey, ByteView agreementKey, ByteView hostFingerprint, int64_t now);
    /// The canonical body of the claims, members in key order, no whitespace.
    static std::string body(const Claims& claims);

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace kelpo::test
