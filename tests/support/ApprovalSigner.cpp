#include "support/ApprovalSigner.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelpo::test {

struct ApprovalSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ApprovalSigner::ApprovalSigner() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_->pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

ApprovalSigner::~ApprovalSigner() = default;

crypto::Ed25519PublicKey ApprovalSigner::publicKey() const {
    Bytes raw(32);
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length) != 1 || length != 32)
        throw std::runtime_error("no raw Ed25519 public key");
    return *crypto::Ed25519PublicKey::fromRaw(raw);
}

std::string ApprovalSigner::publicKeyBase64() const { return base64(publicKey().rawRepresentation()); }

Bytes ApprovalSigner::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(64);
    size_t length = signature.size();
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey, nullptr) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::string ApprovalSigner::document(std::string_view body) const {
    Bytes signed_ = bytesOf("KP1 email approval\n");
    Bytes bodyBytes = bytesOf(body);
    signed_.insert(signed_.end(), bodyBytes.begin(), bodyBytes.end());
    return base64URL(bodyBytes) + "." + base64URL(sign(signed_));
}

ApprovalSigner::Claims ApprovalSigner::claims(const DeviceIdentity& viewer, ByteView hostFingerprint, int64_t now) {
    return claims(viewer.signingPublicKey(), viewer.agreementPublicKey(), hostFingerprint, now);
}

ApprovalSigner::Claims ApprovalSigner::claims(ByteView signingKey, ByteView agreementKey, ByteView hostFingerprint,
                                              int64_t now) {
    Claims claims;
    claims.hostFingerprint.assign(hostFingerprint.begin(), hostFingerprint.end());
    claims.signingKey.assign(signingKey.begin(), signingKey.end());
    claims.agreementKey.assign(agreementKey.begin(), agreementKey.end());
    claims.issued = now;
    claims.expires = now + 300;
    claims.nonce = randomBytes(16);
    return claims;
}

std::string ApprovalSigner::body(const Claims& claims) {
    std::string device;
    for (char c : claims.device) {
        if (c == '"' || c == '\\') device += '\\';
        device += c;
    }
    return "{\"agreement_key\":\"" + base64(claims.agreementKey) + "\",\"device\":\"" + device +
           "\",\"exp\":" + std::to_string(claims.expires) + ",\"host\":\"" + hex(claims.hostFingerprint) +
           "\",\"iat\":" + std::to_string(claims.issued) + ",\"nonce\":\"" + hex(claims.nonce) +
           "\",\"purpose\":\"KP1 email approval\",\"signing_key\":\"" + base64(claims.signingKey) + "\",\"v\":1}";
}

}  // namespace kelpo::test
