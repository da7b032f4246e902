#pragma once
// The email-approval document: the account service's signed statement that one device (its two public
// keys and its name) may be added to one computer (its fingerprint) for a few minutes. Its text is
// base64url(body) "." base64url(signature); the body is one JSON object of nine members in one
// canonical form, and the signature is Ed25519 over "KP1 email approval\n" followed by the body.
// Also SiteKey, the account service's public key. Pure values and functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/Bytes.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo {

struct EmailApproval {
    /// The whole document text as it was given.
    std::string document;
    /// The computer the approval is for (32 bytes).
    Bytes hostFingerprint;
    /// The approved device's 65-byte P-256 signing and key-agreement public keys.
    Bytes signingKey;
    Bytes agreementKey;
    /// The approved device's name as the service states it (uncleaned).
    std::string device;
    /// Unix seconds: issued-at and expiry.
    int64_t issued = 0;
    int64_t expires = 0;
    /// Makes each approval single-use (16 bytes).
    Bytes nonce;

    bool operator==(const EmailApproval&) const = default;

    /// Why a document was not read or not accepted; `what()` is the text shown or sent. Compared by kind.
    class Failure : public std::runtime_error {
    public:
        enum class Kind { malformed, badSignature, expired, wrongHost, wrongDevice };

        explicit Failure(Kind kind);
        Kind kind() const noexcept { return kind_; }
        std::string description() const { return what(); }
        bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    static constexpr std::string_view purpose = "KP1 email approval";
    /// What the signature covers ahead of the body: the purpose and a line feed (19 bytes).
    static constexpr std::string_view signatureDomain = "KP1 email approval\n";
    static constexpr int64_t maxLifetime = 600;
    static constexpr int64_t clockSkew = 120;
    static constexpr size_t maxDocument = 2048;
    static constexpr int64_t maxTime = int64_t(1) << 40;
    /// The nine body keys.
    static const std::set<std::string>& keys();

    /// Reads the document's structure and fields without checking the signature, the time, the host or
    /// the device (the viewer holds no service key). Throws Failure (malformed).
    static EmailApproval parse(std::string_view document);

    /// Reads and fully checks a document, in this order: size and split, the Ed25519 signature by `key`,
    /// the fields, the time at `now` (Unix seconds), the host fingerprint, the signing key (both in
    /// constant time). Throws the first failing check's Failure.
    static EmailApproval verify(std::string_view document, const crypto::Ed25519PublicKey& key,
                                ByteView hostFingerprint, ByteView signingKey, int64_t now);

    /// issued - clockSkew <= now < expires, with `now` clamped to [-2^40, 2^41] first.
    bool isCurrent(int64_t now) const;
    /// The nonce as 32 lower-case hex digits.
    std::string nonceHex() const { return hex(nonce); }

    /// The canonical bytes of a JSON object: keys in ascending order of their Unicode scalars, no
    /// whitespace, texts escaped as the document form requires, integers in plain decimal. Nothing when
    /// `object` is not an object or holds a value that is neither text nor integer (or text not UTF-8).
    static std::optional<Bytes> canonicalJSON(const nlohmann::json& object);

    /// base64url without padding, in its one canonical encoding; nothing for any other text.
    static std::optional<Bytes> strictBase64URL(std::string_view text);
};

/// The account service's Ed25519 public key, a setting: KELPO_ACCOUNT_PUBLIC_KEY in the environment,
/// else the build's default (standard base64 of the 32 raw bytes). Read afresh on each use; any thread.
struct SiteKey {
    /// The setting's text (may be empty).
    static std::string production();
    /// The key of production(); nothing when it is unset or not a valid key.
    static std::optional<crypto::Ed25519PublicKey> key();
    /// Standard base64 with padding of exactly 32 bytes that form an Ed25519 public key; nothing otherwise.
    static std::optional<crypto::Ed25519PublicKey> decode(std::string_view text);
    /// key(), or SettingError saying which variable to set when it is missing or invalid.
    static crypto::Ed25519PublicKey required();
    /// The text a host refuses with when this build has no service key; it names the service.
    static std::string missingKeyText();
};

/// The account service's host name (KELPO_ACCOUNT_HOST, else the build's), or "the account service"
/// when none is set: the name the approval texts give the service.
std::string accountServiceName();

}  // namespace kelpo
