/*
 * Reads and checks a signed approval: a JSON body and a 64-byte signature, each in base64url and
 * joined by a dot. Parsing alone splits the document and validates its fields; verification checks
 * the signature before looking at any field, then the time, the host and the device key, and the
 * first mismatch decides the error. The body must equal its own canonical JSON byte for byte, so a
 * set of values has just one accepted text. The rest supplies the service's public key and display
 * name from the settings.
 */
#include "core/account/EmailApproval.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/AccountClient.hpp"
#include "core/platform/Settings.hpp"
#include "core/platform/Text.hpp"
#include "platform/BuildSettings.hpp"

namespace kelpo {

namespace {

[[noreturn]] void malformed() { throw EmailApproval::Failure(EmailApproval::Failure::Kind::malformed); }

std::string failureText(EmailApproval::Failure::Kind kind) {
    using Kind = EmailApproval::Failure::Kind;
    switch (kind) {
        case Kind::malformed: return "malformed approval";
        // The name lookup turns a setting error into a generic name, so a bad endpoint setting
        // does not replace this failure with another.
        case Kind::badSignature: return "the approval is not signed by " + accountServiceName();
        case Kind::expired: return "the approval expired (check this computer's clock)";
        case Kind::wrongHost: return "the approval is for another computer";
        case Kind::wrongDevice: return "the approval is for another device";
    }
    return "malformed approval";
}

struct Pieces {
    Bytes body;
    Bytes signature;
};

// The size limit comes before any decoding. Exactly one dot is allowed: "a" and "a.b.c" are
// refused for their dots, and an empty half by strictBase64URL.
Pieces split(std::string_view document) {
    if (document.size() > EmailApproval::maxDocument) malformed();
    size_t dot = document.find('.');
    if (dot == std::string_view::npos || document.find('.', dot + 1) != std::string_view::npos) malformed();
    auto body = EmailApproval::strictBase64URL(document.substr(0, dot));
    auto signature = EmailApproval::strictBase64URL(document.substr(dot + 1));
    if (!body || !signature || signature->size() != 64) malformed();
    return {std::move(*body), std::move(*signature)};
}

// A JSON number that is neither a Boolean nor a floating-point number, within signed 64 bits.
std::optional<int64_t> integer(const nlohmann::json& value) {
    // The library's integer test is also true for unsigned numbers, and its parser stores
    // non-negative integers as unsigned, so ordinary values take the second branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto raw = value.get<uint64_t>();
        // 9223372036854775808 is one above the signed maximum and is refused instead of wrapping
        // to a negative number.
        if (raw <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(raw);
    }
    return std::nullopt;
}

// The Unicode scalars of valid UTF-8 text.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<uint8_t>(text[i]);
        int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
        char32_t scalar = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : (byte & 0x07);
        // Reads continuation bytes without a bounds check, so the text must have been validated
        // first, as quotedText does. For C3 A9 the lead byte gives 3, and 3 shifted by six bits
        // plus 0x29 is 0xE9.
        for (int k = 1; k <= extra; ++k) scalar = (scalar << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        out.push_back(scalar);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// Backslash, "u" and four lower-case hex digits of one UTF-16 code unit.
void appendUnicodeEscape(std::string& out, char32_t unit) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// The text as a JSON string of the canonical form; nothing when it is not UTF-8.
std::optional<std::string> quotedText(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    std::string out = "\"";
    for (char32_t scalar : scalars(text)) {
        // Each short escape continues the outer loop, so these characters never reach the general
        // rules below.
        switch (scalar) {
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            case 0x22: out += "\\\""; continue;
            case 0x5C: out += "\\\\"; continue;
            default: break;
        }
        // Everything outside printable ASCII is escaped, including 0x7F, so the result is pure
        // ASCII.
        if (scalar >= 0x20 && scalar <= 0x7E) {
            out += static_cast<char>(scalar);
        } else if (scalar > 0xFFFF) {
            char32_t value = scalar - 0x10000;
            appendUnicodeEscape(out, 0xD800 + (value >> 10));
            appendUnicodeEscape(out, 0xDC00 + (value & 0x3FF));
        } else {
            appendUnicodeEscape(out, scalar);
        }
    }
    out += '"';
    return out;
}

// The count is in characters, 64 for 32 bytes. Passing this test is what lets the caller
// dereference the result of fromHex directly.
bool isLowerHex(const nlohmann::json& value, size_t count) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Standard base64 in its canonical encoding of a valid 65-byte P-256 public key.
Bytes publicKey(const nlohmann::json& value) {
    if (!value.is_string()) malformed();
    const auto& text = value.get_ref<const std::string&>();
    auto bytes = fromBase64(text);
    // An uncompressed point is the byte 4 followed by two 32-byte coordinates, 65 bytes in all.
    // Encoding the bytes again and comparing refuses other spellings of the same key.
    if (!bytes || base64(*bytes) != text || bytes->size() != 65 || (*bytes)[0] != 4 ||
        !crypto::isValidP256PublicKey(*bytes))
        malformed();
    return *bytes;
}

EmailApproval fields(const Bytes& body, std::string_view document) {
    // The canonical form escapes all non-ASCII characters, so a raw byte of 128 or more can be
    // refused before parsing.
    if (std::any_of(body.begin(), body.end(), [](uint8_t byte) { return byte >= 128; })) malformed();
    // With exceptions turned off a syntax error gives a discarded value, which ends as the same
    // malformed failure as the other checks.
    auto object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) malformed();
    const auto& keys = EmailApproval::keys();
    // An equal count with every key known means exactly the expected set, so the lookups below
    // never insert a missing member. A key repeated in the text collapses while parsing and is
    // caught by the canonical comparison.
    if (object.size() != keys.size()) malformed();
    for (const auto& item : object.items()) {
        if (!keys.contains(item.key())) malformed();
    }

    // An empty result also differs from 1, so a version of another type is refused as well.
    if (integer(object["v"]) != 1) malformed();
    const auto& purpose = object["purpose"];
    if (!purpose.is_string() || purpose.get_ref<const std::string&>() != EmailApproval::purpose) malformed();

    EmailApproval approval;
    if (!isLowerHex(object["host"], 64)) malformed();
    approval.hostFingerprint = *fromHex(object["host"].get_ref<const std::string&>());
    approval.signingKey = publicKey(object["signing_key"]);
    approval.agreementKey = publicKey(object["agreement_key"]);
    if (!isLowerHex(object["nonce"], 32)) malformed();
    approval.nonce = *fromHex(object["nonce"].get_ref<const std::string&>());

    auto issued = integer(object["iat"]);
    auto expires = integer(object["exp"]);
    if (!issued || !expires) malformed();
    // Bounding both times first keeps the subtraction in the next check from overflowing.
    if (*issued < 0 || *issued > EmailApproval::maxTime || *expires < 0 || *expires > EmailApproval::maxTime) malformed();
    if (*issued >= *expires || *expires - *issued > EmailApproval::maxLifetime) malformed();
    approval.issued = *issued;
    approval.expires = *expires;

    if (!object["device"].is_string()) malformed();
    approval.device = object["device"].get<std::string>();

    auto canonical = EmailApproval::canonicalJSON(object);
    if (!canonical || *canonical != body) malformed();
    approval.document = std::string(document);
    return approval;
}

}  // namespace

EmailApproval::Failure::Failure(Kind kind) : std::runtime_error(failureText(kind)), kind_(kind) {}

const std::set<std::string>& EmailApproval::keys() {
    // Never destroyed: a document may still be read while exit handlers run.
    static const auto* const names = new std::set<std::string>{
        "v", "purpose", "host", "signing_key", "agreement_key", "device", "iat", "exp", "nonce"};
    return *names;
}

std::optional<Bytes> EmailApproval::strictBase64URL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The round trip refuses what the lenient reader takes beyond the canonical form: padding, the
    // standard alphabet and stray trailing bits.
    auto bytes = fromBase64URL(text);
    if (!bytes || base64URL(*bytes) != text) return std::nullopt;
    return bytes;
}

std::optional<Bytes> EmailApproval::canonicalJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    // nlohmann keeps object keys ordered by byte; for UTF-8 that is the order of Unicode scalars.
    std::string out = "{";
    bool first = true;
    for (const auto& item : object.items()) {
        auto key = quotedText(item.key());
        if (!key) return std::nullopt;
        if (!first) out += ',';
        first = false;
        out += *key;
        out += ':';
        const auto& value = item.value();
        if (value.is_string()) {
            auto text = quotedText(value.get_ref<const std::string&>());
            if (!text) return std::nullopt;
            out += *text;
        } else if (auto number = integer(value)) {
            out += std::to_string(*number);
        } else {
            return std::nullopt;
        }
    }
    out += '}';
    return bytesOf(out);
}

// Checks form only: a result says nothing about who signed the document, whether it is current or
// whom it is for.
EmailApproval EmailApproval::parse(std::string_view document) {
    Pieces pieces = split(document);
    return fields(pieces.body, document);
}

EmailApproval EmailApproval::verify(std::string_view document, const crypto::Ed25519PublicKey& key,
                                    ByteView hostFingerprint, ByteView signingKey, int64_t now) {
    Pieces pieces = split(document);
    // The signature covers the domain text followed by the decoded body, not the base64url text,
    // so a signature over the body alone does not pass.
    Bytes signed_ = bytesOf(signatureDomain);
    signed_.insert(signed_.end(), pieces.body.begin(), pieces.body.end());
    if (!key.isValidSignature(pieces.signature, signed_)) throw Failure(Failure::Kind::badSignature);
    // Comes after the signature check, so a body with a bad signature is reported as such whatever
    // its fields hold.
    EmailApproval approval = fields(pieces.body, document);
    if (!approval.isCurrent(now)) throw Failure(Failure::Kind::expired);
    if (!constantTimeEqual(approval.hostFingerprint, hostFingerprint)) throw Failure(Failure::Kind::wrongHost);
    if (!constantTimeEqual(approval.signingKey, signingKey)) throw Failure(Failure::Kind::wrongDevice);
    return approval;
}

// The end is exclusive and gets no tolerance; clockSkew only helps a clock that runs behind the
// issue time. With issued 1000 and expires 1600, 1599 passes and 1600 does not. Clamping keeps the
// addition from overflowing for extreme clock values.
bool EmailApproval::isCurrent(int64_t now) const {
    int64_t clamped = std::clamp(now, -maxTime, 2 * maxTime);
    return clamped < expires && clamped + clockSkew >= issued;
}

namespace {
std::string accountHost() {
    try {
        return AccountEndpoint::fromSettings().host;
    } catch (const SettingError&) {
        return {};
    }
}
}  // namespace

std::string accountServiceName() {
    std::string host = accountHost();
    return host.empty() ? "the account service" : host;
}

std::string SiteKey::production() { return settingValue("KELPO_ACCOUNT_PUBLIC_KEY", build::accountPublicKey); }

// Gives nothing both for an unset key and for one that does not decode; required() tells the two
// apart.
std::optional<crypto::Ed25519PublicKey> SiteKey::key() { return decode(production()); }

std::optional<crypto::Ed25519PublicKey> SiteKey::decode(std::string_view text) {
    auto bytes = fromBase64(text);
    if (!bytes) return std::nullopt;
    return crypto::Ed25519PublicKey::fromRaw(*bytes);
}

crypto::Ed25519PublicKey SiteKey::required() {
    std::string text = production();
    if (text.empty()) {
        throw SettingError("no account service key is configured: set KELPO_ACCOUNT_PUBLIC_KEY "
                           "(standard base64 of the service's 32-byte Ed25519 public key)");
    }
    // Decodes the text already read instead of calling key(), so both checks judge the same value.
    auto key = decode(text);
    if (!key) throw SettingError("KELPO_ACCOUNT_PUBLIC_KEY is not the standard base64 of an Ed25519 public key");
    return *key;
}

std::string SiteKey::missingKeyText() {
    std::string host = accountHost();
    // The host is added only when the endpoint setting can be read, with its own leading space so
    // the text never ends in one.
    return "this build has no key of the account service" + (host.empty() ? std::string() : " " + host);
}

}  // namespace kelpo
