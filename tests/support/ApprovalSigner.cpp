/*
 * Makes an Ed25519 key for each signer object and produces signed email-approval documents with
 * it. The data starts as claims, is written out by body as JSON text in a fixed form, and is
 * signed by document, which joins text and signature into one string. A document verifies only
 * with the public key of the signer that made it.
 */
#include "support/ApprovalSigner.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace kelpo::test {

// Owns the OpenSSL key. Freeing a null pointer does nothing, so a failed generation in the
// constructor needs no extra cleanup.
struct ApprovalSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ApprovalSigner::ApprovalSigner() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_->pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

// Defined here, where Key is a complete type, as the unique_ptr needs for deleting it.
ApprovalSigner::~ApprovalSigner() = default;

crypto::Ed25519PublicKey ApprovalSigner::publicKey() const {
    Bytes raw(32);
    size_t length = raw.size();
    // length goes in as the buffer's size and comes back as the bytes written, hence the second
    // check.
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length) != 1 || length != 32)
        throw std::runtime_error("no raw Ed25519 public key");
    return *crypto::Ed25519PublicKey::fromRaw(raw);
}

std::string ApprovalSigner::publicKeyBase64() const { return base64(publicKey().rawRepresentation()); }

Bytes ApprovalSigner::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(64);
    size_t length = signature.size();
    // The digest is null because Ed25519 does its own hashing, and the message goes in with one
    // call because OpenSSL offers no piecewise signing for it.
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey, nullptr) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::string ApprovalSigner::document(std::string_view body) const {
    // This prefix is signed but not sent, so a verifier has to put it before the decoded body. It
    // keeps a signature made for another purpose from passing as an approval.
    Bytes signed_ = bytesOf("KP1 email approval\n");
    Bytes bodyBytes = bytesOf(body);
    signed_.insert(signed_.end(), bodyBytes.begin(), bodyBytes.end());
    // Base64url text contains no dot, so the dot separates the two parts clearly.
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
    // Times are in seconds: issued at 1000, a document expires at 1300.
    claims.expires = now + 300;
    claims.nonce = randomBytes(16);
    return claims;
}

std::string ApprovalSigner::body(const Claims& claims) {
    // The device name as the service writes it: printable ASCII as itself (quotation mark and
    // backslash escaped), the usual short escapes, everything else as lower-case \u escapes of its
    // UTF-16 code units.
    std::string device;
    const std::string& text = claims.device;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<uint8_t>(text[i]);
        size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        uint32_t scalar = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            scalar = (scalar << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        i += length;
        static const std::map<uint32_t, std::string> shortForms = {
            {0x08, "\\b"}, {0x09, "\\t"}, {0x0A, "\\n"}, {0x0C, "\\f"}, {0x0D, "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};
        char unit[7];
        // Looked up first, since the quotation mark and backslash would otherwise pass as
        // printable ASCII.
        if (auto found = shortForms.find(scalar); found != shortForms.end()) {
            device += found->second;
        } else if (scalar >= 0x20 && scalar <= 0x7E) {
            device += static_cast<char>(scalar);
        } else if (scalar > 0xFFFF) {
            for (uint32_t half : {0xD800 + ((scalar - 0x10000) >> 10), 0xDC00 + ((scalar - 0x10000) & 0x3FF)}) {
                std::snprintf(unit, sizeof unit, "\\u%04x", half);
                device += unit;
            }
        } else {
            std::snprintf(unit, sizeof unit, "\\u%04x", scalar);
            device += unit;
        }
    }
    // Member order and the lack of spaces are part of the signed bytes. Only the device name needs
    // escaping; the other values are base64, hex, numbers or fixed text.
    return "{\"agreement_key\":\"" + base64(claims.agreementKey) + "\",\"device\":\"" + device +
           "\",\"exp\":" + std::to_string(claims.expires) + ",\"host\":\"" + hex(claims.hostFingerprint) +
           "\",\"iat\":" + std::to_string(claims.issued) + ",\"nonce\":\"" + hex(claims.nonce) +
           "\",\"purpose\":\"KP1 email approval\",\"signing_key\":\"" + base64(claims.signingKey) + "\",\"v\":1}";
}

}  // namespace kelpo::test
