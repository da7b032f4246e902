#include "core/trust/PairingLink.hpp"

#include <optional>
#include <vector>

#include "core/connection/Errors.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Percent-decodes; nothing for a broken escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must exist: "%4" at the end fails, while "%41" passes and decodes to 4 *
        // 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as "%C3%A9" does.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

/// Percent-encodes everything but the unreserved characters and a few delimiters that are safe inside
/// a query value; "&", "=", "+", "#" and "%" are always encoded.
std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c) || std::string_view(":@/?!$'()*,;").find(c) != std::string_view::npos) {
            out += c;
        } else {
            // A char may be signed. Without the cast, a byte above 127 could give a negative index
            // into the digits.
            auto byte = static_cast<uint8_t>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

/// The parts of a URL (RFC 3986) that a link uses.
struct URLParts {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::string> query;
};

/// Every character must be one a URL may hold, and every "%" must start an escape.
bool isURLText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            // The two hex digits need no skipping, as they pass the next rounds as unreserved
            // characters.
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || std::string_view(":/?#[]@").find(c) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

// Cuts the text from the outside in: scheme, fragment, query, then authority. The path is never
// looked at, and the query is returned still encoded.
std::optional<URLParts> parseURL(std::string_view text) {
    if (!isURLText(text)) return std::nullopt;
    URLParts parts;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first because it may itself contain "?", which must not be taken for the
    // start of a query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view authority = rest.substr(0, rest.find('/'));
        // Everything up to the last "@" is user information and is dropped, so "a@pair" gives the
        // host "pair".
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view hostText = authority;
        if (authority.starts_with('[')) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // The brackets stay part of the host, and colons inside them are not taken for a port:
            // "[::1]:80" splits into "[::1]" and ":80".
            hostText = authority.substr(0, close + 1);
            authority.remove_prefix(close + 1);
            if (!authority.empty() && authority[0] != ':') return std::nullopt;
        } else {
            size_t portColon = authority.find(':');
            hostText = authority.substr(0, portColon);
            authority = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
        }
        // What is left is empty or starts with the colon. The port must be digits, may be empty as
        // in "pair:", and is not kept.
        if (!authority.empty()) {
            for (char c : authority.substr(1))
                if (!isDigit(c)) return std::nullopt;
        }
        if (hostText.find_first_of("[]") != std::string_view::npos && !hostText.starts_with('['))
            return std::nullopt;
        auto host = percentDecoded(hostText);
        if (!host) return std::nullopt;
        parts.host = std::move(*host);
    }
    // Text without "//" after the scheme, such as "kelpo:pair", gets here with the host unset, and
    // parse then refuses it.
    return parts;
}

/// The value of the first query item named `name`; nothing when there is no query, no such item, an
/// item without "=" or an empty value. Later items of the same name are never consulted.
std::optional<std::string> item(const std::optional<std::string>& query, std::string_view name) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        size_t amp = rest.find('&');
        std::string_view entry = rest.substr(0, amp);
        size_t eq = entry.find('=');
        // Without "=", eq is npos and the whole entry is the name. An entry whose name does not
        // decode is passed over rather than failing the link. A "+" stays a plus sign and is not
        // read as a space.
        auto entryName = percentDecoded(entry.substr(0, eq));
        if (entryName && *entryName == name) {
            if (eq == std::string_view::npos) return std::nullopt;
            auto value = percentDecoded(entry.substr(eq + 1));
            // Throws instead of returning nothing, so that a host name with broken encoding fails
            // the link and is not replaced by the default name.
            if (!value) throw DVError::badPairingLink();
            if (value->empty()) return std::nullopt;
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

// Demands an exact length, so later code can rely on the size of each fingerprint, key and code
// taken from a link.
Bytes requiredBytes(const std::optional<std::string>& query, std::string_view name, size_t length) {
    auto value = item(query, name);
    if (!value) throw DVError::badPairingLink();
    auto bytes = fromBase64URL(*value);
    if (!bytes || bytes->size() != length) throw DVError::badPairingLink();
    return *bytes;
}

}  // namespace

std::string PairingLink::url() const {
    // The relay keeps its pin as standard base64, whose "+" and "/" the link avoids by using the
    // URL alphabet. A pin that does not decode gives an empty "p", which parse refuses.
    Bytes pin = fromBase64(relay.pin).value_or(Bytes{});
    return "kelpo://pair?r=" + percentEncoded(relay.address()) + "&p=" + base64URL(pin) + "&h=" +
           base64URL(hostFingerprint) + "&k=" + base64URL(hostAgreementKey) + "&c=" + base64URL(code) +
           "&n=" + percentEncoded(hostName);
}

PairingLink PairingLink::parse(std::string_view text) {
    // Must come before parseURL, which refuses any space or line break.
    std::string trimmed = trimmedWhitespace(text);
    auto parts = parseURL(trimmed);
    if (!parts || parts->scheme != "kelpo" || parts->host != "pair") throw DVError::badPairingLink();

    PairingLink link;
    // Read before the relay because RelayEndpoint::parse needs it. The 32 bytes are encoded again
    // as standard base64, the form url() decodes.
    std::string pin = base64(requiredBytes(parts->query, "p", 32));
    auto address = item(parts->query, "r");
    if (!address) throw DVError::badPairingLink();
    auto relay = RelayEndpoint::parse(*address, pin);
    if (!relay) throw DVError::badPairingLink();
    link.relay = std::move(*relay);
    link.hostFingerprint = requiredBytes(parts->query, "h", 32);
    link.hostAgreementKey = requiredBytes(parts->query, "k", 65);
    link.code = requiredBytes(parts->query, "c", 16);
    // The one item that may be absent: a missing or empty name becomes "host".
    link.hostName = item(parts->query, "n").value_or("host");
    return link;
}

}  // namespace kelpo
