/*
 * Tests how a signed email approval is parsed, verified and used for admission, and how the
 * account service key is looked up. A document is two unpadded base64url pieces joined by a dot: a
 * canonical JSON body and a 64-byte signature. One table of refused documents drives two tests,
 * one on verify and parse, the other on the admission decision and the files it could write. Its
 * expected kinds also fix the order of the checks: text structure, signature, fields, time, host,
 * then device. Each case builds its own ApprovalParties, because some cases change the claims in
 * place.
 */
#include "core/account/EmailApproval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/account/EmailApprovalDecision.hpp"
#include "core/platform/Settings.hpp"
#include "platform/BuildSettings.hpp"
#include "support/AfterExit.hpp"
#include "support/TempFolder.hpp"
#include "EmailApprovalFixture.hpp"

namespace kelpo {
namespace {

using test::ApprovalParties;
using test::Members;
using test::quote;
using Kind = EmailApproval::Failure::Kind;

// Turns a kind into text so that a failed comparison prints a name instead of a number. The switch
// has no default, which lets a compiler warn when a new enumerator is not handled; a value outside
// the enumeration falls through to "?".
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::malformed: return "malformed";
        case Kind::badSignature: return "badSignature";
        case Kind::expired: return "expired";
        case Kind::wrongHost: return "wrongHost";
        case Kind::wrongDevice: return "wrongDevice";
    }
    return "?";
}

// The kind verify throws, or nothing when it accepts.
std::optional<Kind> verifyFailure(const ApprovalParties& parties, const std::string& document) {
    try {
        // The expected host and device come from the identities in parties, not from its claims. A
        // case may therefore rewrite the claims and still be compared with the real host and
        // viewer.
        EmailApproval::verify(document, parties.service.publicKey(), parties.host->fingerprint(),
                              parties.viewer->signingPublicKey(), ApprovalParties::now);
        return std::nullopt;
    } catch (const EmailApproval::Failure& failure) {
        // Only EmailApproval::Failure becomes a result. An exception of another type leaves this
        // function and fails the test that called it.
        return failure.kind();
    }
}

// The value is raw JSON text, so a string needs its own quotes: "2" becomes a number and "\"1\"" a
// string. The signature is made over the changed members, so a refusal comes from the field and
// not from the signature. The claims in parties stay as they were.
std::string withMember(const ApprovalParties& parties, const std::string& key, const std::string& value) {
    Members members = test::membersOf(parties.claims);
    test::setMember(members, key, value);
    return parties.document(members);
}

// The remaining members are signed again, so the signature is good and the absent key is the one
// thing wrong.
std::string withoutMember(const ApprovalParties& parties, const std::string& key) {
    Members members = test::membersOf(parties.claims);
    test::removeMember(members, key);
    return parties.document(members);
}

// Unlike withMember, this alters parties.claims itself, and the caller sees the new values
// afterwards. It suits changes that still give a well-formed value of the right type, such as
// other times or another fingerprint.
std::string withClaims(ApprovalParties& parties, const std::function<void(test::ApprovalSigner::Claims&)>& change) {
    change(parties.claims);
    return parties.document();
}

// base64 of a 65-byte key text whose last data character carries non-zero leftover bits.
std::string nonCanonicalBase64(const Bytes& key) {
    // 65 bytes are 21 groups of 3 plus 2 bytes, so the last data character holds 4 key bits and 2
    // unused bits that must be zero.
    std::string text = base64(key);  // 65 bytes: 87 characters and one "="
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t last = text.size() - 2;
    // Flipping the lowest bit of the character's index sets an unused bit. A lenient decoder would
    // still return the same key, so only a check for the canonical form can refuse this text. The
    // position size - 2 relies on there being exactly one "=".
    text[last] = alphabet[alphabet.find(text[last]) ^ 1];
    return text;
}

// Keeps the length and all other bytes, so the first byte alone is at fault. A valid key here has
// 65 bytes and begins with 4, the mark of an uncompressed curve point; 2 and 3 mark compressed
// points. The key must not be empty.
std::string keyWithFirstByte(const Bytes& key, uint8_t first) {
    Bytes changed = key;
    changed[0] = first;
    return quote(base64(changed));
}

// The document pieces of a valid document, for changes to its text form.
struct Split {
    std::string body;
    std::string signature;
};
// Cuts at the first dot and drops it. The document must contain a dot, which holds for the freshly
// signed documents passed in here.
Split splitDocument(const std::string& document) {
    size_t dot = document.find('.');
    return {document.substr(0, dot), document.substr(dot + 1)};
}

// A document of a body of exactly `bodyLength` bytes (by padding the device name), otherwise valid.
std::string documentOfBodyLength(ApprovalParties& parties, size_t bodyLength) {
    // With the name emptied, the body length is the fixed cost of the other members. Each 'x' then
    // adds exactly one byte, since it needs no JSON escape. bodyLength must be at least that fixed
    // cost, because the subtraction is unsigned. The claims keep the padded name afterwards.
    parties.claims.device.clear();
    size_t base = test::ApprovalSigner::body(parties.claims).size();
    parties.claims.device.assign(bodyLength - base, 'x');
    return parties.document();
}

// One refused document: the name labels the trace, and the function builds the text from fresh
// parties, which it may change. The expected kind is the one verify reports, so when a document
// has several faults it is that of the check that runs first.
struct DocumentCase {
    std::string name;
    std::function<std::string(ApprovalParties&)> document;
    Kind expected;
    /// Whether parse (no signature check) reads it; by default, when the failure is not malformed.
    std::optional<bool> parses = std::nullopt;
};

// Builds the table of refused documents. The functions stored in it run after this one has
// returned, so they capture their keys, values and changes by copy. The helpers member and text
// refer to the local list, but they are only called in here.
std::vector<DocumentCase> refusedDocuments() {
    std::vector<DocumentCase> cases;
    for (const auto& key : EmailApproval::keys()) {
        cases.push_back({"missing " + key, [key](ApprovalParties& p) { return withoutMember(p, key); }, Kind::malformed});
    }
    // Adds a case that replaces one field and signs the result. The value is computed when the
    // case runs, because it may depend on the keys and times of that case's parties.
    auto member = [&](std::string name, std::string key, std::function<std::string(const ApprovalParties&)> value,
                      Kind expected = Kind::malformed) {
        cases.push_back({std::move(name), [key, value](ApprovalParties& p) { return withMember(p, key, value(p)); }, expected});
    };
    auto literal = [](std::string text) { return [text](const ApprovalParties&) { return text; }; };

    // The version must be the integer 1. Text, a float, a boolean and null are refused by type, so
    // a loose conversion to 1 is not enough.
    member("v as text", "v", literal("\"1\""));
    member("v as 1.0", "v", literal("1.0"));
    member("v as true", "v", literal("true"));
    member("v of 2", "v", literal("2"));
    member("v as null", "v", literal("null"));
    member("purpose as number", "purpose", literal("1"));
    member("purpose altered", "purpose", literal("\"KP1 email approvaL\""));
    member("host as number", "host", literal("5"));
    member("host in upper case", "host", [](const ApprovalParties& p) {
        std::string text = hex(p.claims.hostFingerprint);
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return quote(text);
    });
    member("host of 63 digits", "host", [](const ApprovalParties& p) { return quote(hex(p.claims.hostFingerprint).substr(1)); });
    // 66 digits decode to 33 whole bytes, so this fails on length, whereas 63 digits also fail to
    // form whole bytes.
    member("host of 66 digits", "host", [](const ApprovalParties& p) { return quote(hex(p.claims.hostFingerprint) + "00"); });
    // 64 lower-case hex digits are a well-formed fingerprint, so parse reads this one and only the
    // comparison with the real host refuses it.
    member("host of another computer", "host", literal(quote(std::string(64, 'a'))), Kind::wrongHost);
    member("signing key as number", "signing_key", literal("1"));
    for (uint8_t first : {uint8_t(0), uint8_t(2), uint8_t(3)}) {
        member("signing key beginning with " + std::to_string(first), "signing_key",
               [first](const ApprovalParties& p) { return keyWithFirstByte(p.claims.signingKey, first); });
    }
    member("signing key in non-canonical base64", "signing_key",
           [](const ApprovalParties& p) { return quote(nonCanonicalBase64(p.claims.signingKey)); });
    member("signing key without padding", "signing_key", [](const ApprovalParties& p) {
        std::string text = base64(p.claims.signingKey);
        return quote(text.substr(0, text.size() - 1));
    });
    member("signing key off the curve", "signing_key", [](const ApprovalParties&) {
        // The length of 65 and the first byte 4 are both right, which leaves the check that the
        // point lies on the curve to refuse the key.
        Bytes point(65, 1);
        point[0] = 4;
        return quote(base64(point));
    });
    // A freshly made identity gives a real key, so the field passes every format check and differs
    // only from the viewer's key.
    member("signing key of another device", "signing_key",
           [](const ApprovalParties&) { return quote(base64(test::makeIdentity()->signingPublicKey())); },
           Kind::wrongDevice);
    member("agreement key as null", "agreement_key", literal("null"));
    member("agreement key beginning with 2", "agreement_key",
           [](const ApprovalParties& p) { return keyWithFirstByte(p.claims.agreementKey, 2); });
    member("agreement key of 64 bytes", "agreement_key",
           [](const ApprovalParties& p) { return quote(base64(ByteView(p.claims.agreementKey).first(64))); });
    member("agreement key in non-canonical base64", "agreement_key",
           [](const ApprovalParties& p) { return quote(nonCanonicalBase64(p.claims.agreementKey)); });
    member("device as number", "device", literal("5"));
    member("device as array", "device", literal("[\"Laptop\"]"));
    // This and the next three cases are valid JSON whose device name decodes normally, but their
    // spelling is not canonical. Non-ASCII letters must be escaped with lower-case hex digits,
    // while a slash and a printable ASCII letter must stand as they are.
    member("device in raw UTF-8", "device", literal("\"Caf\xc3\xa9\""));
    member("device with an escaped slash", "device", literal("\"a\\/b\""));
    member("device with an escaped ASCII letter", "device", literal("\"\\u004captop\""));
    member("device with an upper-case escape", "device", literal("\"Caf\\u00E9\""));
    member("iat as text", "iat", [](const ApprovalParties& p) { return quote(std::to_string(p.claims.issued)); });
    member("iat as floating point", "iat", literal("1.7e9"));
    member("iat negative", "iat", literal("-1"));
    member("iat written -0", "iat", literal("-0"));
    member("exp as true", "exp", literal("true"));
    // The lifetime exp - iat must be from 1 to 600 seconds. Lifetimes of 0, 601 and -1 are refused
    // here; 1 and 600 are accepted in AcceptsTheEdgesOfItsRules.
    member("exp equal to iat", "exp", [](const ApprovalParties& p) { return std::to_string(p.claims.issued); });
    member("exp 601 s after iat", "exp", [](const ApprovalParties& p) { return std::to_string(p.claims.issued + 601); });
    member("exp before iat", "exp", [](const ApprovalParties& p) { return std::to_string(p.claims.issued - 1); });
    // A nonce is 32 lower-case hex digits, that is 16 bytes. The cases from here on break the
    // length by one digit each way, then the letter case, the alphabet and the type.
    member("nonce of 31 digits", "nonce", [](const ApprovalParties& p) { return quote(hex(p.claims.nonce).substr(1)); });
    member("nonce of 33 digits", "nonce", [](const ApprovalParties& p) { return quote(hex(p.claims.nonce) + "0"); });
    member("nonce in upper case", "nonce", literal(quote(std::string(32, 'A'))));
    member("nonce not hex", "nonce", literal(quote(std::string(32, 'g'))));
    member("nonce as number", "nonce", literal("12"));

    // Both time-limit cases put exp at maxTime + 1. Here iat sits on the limit itself; in the next
    // case it is 10 below, so exp alone is out of range. The lifetimes of 1 and 11 seconds are
    // allowed, and the range fault is reported as malformed, not as expired.
    cases.push_back({"iat at 2^40 with a later exp", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) { c.issued = EmailApproval::maxTime; c.expires = c.issued + 1; });
                     }, Kind::malformed});
    cases.push_back({"exp past 2^40", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) { c.issued = EmailApproval::maxTime - 10; c.expires = c.issued + 11; });
                     }, Kind::malformed});
    cases.push_back({"a tenth member", [](ApprovalParties& p) {
                         Members m = test::membersOf(p.claims);
                         m.push_back({"x", "1"});
                         return p.document(m);
                     }, Kind::malformed});
    cases.push_back({"a member written twice", [](ApprovalParties& p) {
                         Members m = test::membersOf(p.claims);
                         // The repeated member has the same value as the first, so a parser that
                         // keeps one of the two would see a normal object. The refusal has to come
                         // from the written text.
                         m.push_back({"v", "1"});
                         return p.document(m);
                     }, Kind::malformed});
    cases.push_back({"a key written with an escape", [](ApprovalParties& p) {
                         Members m = test::membersOf(p.claims);
                         m.back().first = "\\u0076";
                         return p.document(m);
                     }, Kind::malformed});
    cases.push_back({"a space after the colons", [](ApprovalParties& p) {
                         return p.document(test::membersOf(p.claims), ": ");
                     }, Kind::malformed});
    cases.push_back({"v listed first", [](ApprovalParties& p) {
                         Members m = test::membersOf(p.claims);
                         // Moves the last member to the front and keeps the order of the rest. The
                         // content is unchanged, but the keys are no longer sorted.
                         std::rotate(m.begin(), m.end() - 1, m.end());
                         return p.document(m);
                     }, Kind::malformed});
    cases.push_back({"a line feed after the object", [](ApprovalParties& p) {
                         // The line feed is part of the signed text, so the signature matches and
                         // the extra byte after the object is what gets refused.
                         return p.service.document(test::render(test::membersOf(p.claims)) + "\n");
                     }, Kind::malformed});
    cases.push_back({"a body that is an array", [](ApprovalParties& p) { return p.service.document("[1]"); },
                     Kind::malformed});
    cases.push_back({"a body that is not JSON", [](ApprovalParties& p) { return p.service.document("{\"v\":1"); },
                     Kind::malformed});

    // Adds a case that changes the finished text without signing again. Most of these must be
    // refused as malformed although the signature may no longer match either, which shows that the
    // structure is checked before the signature.
    auto text = [&](std::string name, std::function<std::string(const std::string&)> change, Kind expected = Kind::malformed) {
        cases.push_back({std::move(name), [change](ApprovalParties& p) { return change(p.document()); }, expected});
    };
    text("no dot", [](const std::string& d) { return splitDocument(d).body + splitDocument(d).signature; });
    text("two dots", [](const std::string& d) { return d + ".AA"; });
    text("ending in a dot", [](const std::string& d) { return d + "."; });
    text("an empty body piece", [](const std::string& d) { return "." + splitDocument(d).signature; });
    text("padding on the signature", [](const std::string& d) { return d + "=="; });
    // "+" and "/" belong to the standard base64 alphabet; the URL form uses "-" and "_" in their
    // place.
    text("a plus in the body piece", [](const std::string& d) { return "+" + d.substr(1); });
    text("a slash in the body piece", [](const std::string& d) { return "/" + d.substr(1); });
    text("non-zero leftover bits in the signature", [](const std::string& d) {
        std::string changed = d;
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // 64 bytes leave one byte after 21 groups of 3, so the last character holds 2 signature
        // bits and 4 unused ones. Flipping the lowest index bit makes an unused bit non-zero while
        // the 64 decoded bytes stay the same.
        changed.back() = alphabet[alphabet.find(changed.back()) ^ 1];
        return changed;
    });
    text("a signature of 63 bytes", [](const std::string& d) {
        Bytes signature = *fromBase64URL(splitDocument(d).signature);
        signature.pop_back();
        return splitDocument(d).body + "." + base64URL(signature);
    });
    text("a signature of 65 bytes", [](const std::string& d) {
        Bytes signature = *fromBase64URL(splitDocument(d).signature);
        signature.push_back(0);
        return splitDocument(d).body + "." + base64URL(signature);
    });
    // 64 bytes is the right length, so the structure is accepted, parse reads the document and
    // only the signature check fails.
    text("a signature of zeros", [](const std::string& d) { return splitDocument(d).body + "." + base64URL(Bytes(64, 0)); },
         Kind::badSignature);
    text("a body changed after signing", [](const std::string& d) {
        std::string body = stringOf(*fromBase64URL(splitDocument(d).body));
        // The replacement has the same length and stays canonical JSON, so parse accepts it and
        // nothing but the signature reveals the change. It needs the fixture's device name to be
        // "Laptop", since replace throws when find has no match.
        body.replace(body.find("Laptop"), 6, "Lapt0p");
        return base64URL(bytesOf(body)) + "." + splitDocument(d).signature;
    }, Kind::badSignature);
    text("a megabyte", [](const std::string& d) { return d + std::string(1 << 20, 'A'); });

    cases.push_back({"signed by another key", [](ApprovalParties& p) {
                         test::ApprovalSigner other;
                         return other.document(p.claims);
                     }, Kind::badSignature});
    // The body has a bad version and a foreign signature. verify must report the signature, so
    // fields of an unsigned body are not judged first. parse ignores the signature and meets the
    // bad version, hence the explicit false.
    cases.push_back({"a broken field signed by another key", [](ApprovalParties& p) {
                         test::ApprovalSigner other;
                         Members m = test::membersOf(p.claims);
                         test::setMember(m, "v", "2");
                         return other.document(test::render(m));
                     }, Kind::badSignature, false});
    // 1471 bytes encode to 1962 characters; with the dot and the 86 characters of the signature
    // that makes 2049. One byte less gives 2047, so no body length yields exactly 2048.
    cases.push_back({"2049 bytes", [](ApprovalParties& p) { return documentOfBodyLength(p, 1471); }, Kind::malformed});
    // The expired kind also covers an approval that is not valid yet: 120 seconds ahead is
    // tolerated, 121 is not.
    cases.push_back({"issued 121 s ahead of now", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) { c.issued = ApprovalParties::now + 121; c.expires = c.issued + 300; });
                     }, Kind::expired});
    cases.push_back({"expiring now", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) { c.issued = ApprovalParties::now - 300; c.expires = ApprovalParties::now; });
                     }, Kind::expired});
    cases.push_back({"for another computer", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) { c.hostFingerprint = randomBytes(32); });
                     }, Kind::wrongHost});
    // Wrong in both host and device, so the expected kind pins that the host is compared first.
    cases.push_back({"for another computer and another device", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) {
                             c.hostFingerprint = randomBytes(32);
                             c.signingKey = test::makeIdentity()->signingPublicKey();
                         });
                     }, Kind::wrongHost});
    // Wrong in both time and host; expired must win, so the time check comes before the host
    // comparison.
    cases.push_back({"expired and for another computer", [](ApprovalParties& p) {
                         return withClaims(p, [](auto& c) {
                             c.hostFingerprint = randomBytes(32);
                             c.issued = ApprovalParties::now - 600;
                             c.expires = ApprovalParties::now - 1;
                         });
                     }, Kind::expired});
    return cases;
}

TEST(EmailApproval, ValidDocumentIsReadAndVerified) {
    ApprovalParties parties;
    std::string document = parties.document();
    EmailApproval approval = EmailApproval::verify(document, parties.service.publicKey(), parties.host->fingerprint(),
                                                   parties.viewer->signingPublicKey(), ApprovalParties::now);
    EXPECT_EQ(approval.document, document);
    EXPECT_EQ(approval.hostFingerprint, parties.host->fingerprint());
    EXPECT_EQ(approval.signingKey, parties.viewer->signingPublicKey());
    EXPECT_EQ(approval.agreementKey, parties.viewer->agreementPublicKey());
    EXPECT_EQ(approval.device, "Laptop");
    EXPECT_EQ(approval.issued, ApprovalParties::now);
    EXPECT_EQ(approval.expires, ApprovalParties::now + 300);
    EXPECT_EQ(approval.nonce, parties.claims.nonce);
    EXPECT_EQ(approval.nonceHex(), hex(parties.claims.nonce));
    // parse on the same text must give an equal object, so verify adds checks but does not change
    // what is read.
    EXPECT_EQ(EmailApproval::parse(document), approval);
}

TEST(EmailApproval, EveryMalformedOrTamperedDocumentGivesItsFailure) {
    for (const auto& item : refusedDocuments()) {
        SCOPED_TRACE(item.name);
        // New parties for each case, since the document function may have altered the claims of
        // the last one.
        ApprovalParties parties;
        std::string document = item.document(parties);
        auto failure = verifyFailure(parties, document);
        ASSERT_TRUE(failure.has_value());
        EXPECT_STREQ(kindName(*failure), kindName(item.expected));
        // parse checks structure and fields only.
        if (!item.parses.value_or(item.expected != Kind::malformed)) {
            EXPECT_THROW(EmailApproval::parse(document), EmailApproval::Failure);
        } else {
            EXPECT_NO_THROW(EmailApproval::parse(document));
        }
    }
}

TEST(EmailApproval, RefusedDocumentsLetNobodyInAndWriteNothing) {
    for (const auto& item : refusedDocuments()) {
        SCOPED_TRACE(item.name);
        ApprovalParties parties;
        // Built before the request, because the function may change the claims from which the
        // nonce is taken below.
        std::string document = item.document(parties);
        test::TempFolder folder;
        JSONListFile<SeenApproval> used(folder / "used.json");
        JSONListFile<AuthorizedViewer> viewers(folder / "viewers.json");
        // The viewer key and the proof match the real viewer and host even when the document names
        // others, so the refusal is down to the document.
        EmailApprovalRequest request{randomBytes(16), parties.viewer->signingPublicKey(), document,
                                     EmailApprovalProof::seal(parties.claims.nonce, *parties.viewer,
                                                              parties.host->agreementPublicKey(), parties.host->fingerprint())};
        auto now = TimePoint(std::chrono::seconds(ApprovalParties::now));
        auto decision = EmailApprovalDecision::admit(request, *parties.host, parties.service.publicKey(), true, true, now,
                                                     used, viewers);
        // Comparing with the description of the expected kind checks the reason as well as the
        // refusal. The empty folder then shows that neither the list of used approvals nor the
        // list of viewers was created.
        EXPECT_EQ(decision, EmailApprovalDecision::refuse(EmailApproval::Failure(item.expected).description()));
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

TEST(EmailApproval, AcceptsTheEdgesOfItsRules) {
    struct Accepted {
        const char* name;
        std::function<std::string(ApprovalParties&)> document;
        std::string device;
    };
    const Accepted cases[] = {
        {"exp 600 s after iat", [](ApprovalParties& p) { return withClaims(p, [](auto& c) { c.expires = c.issued + 600; }); }, "Laptop"},
        {"issued 120 s ahead of now", [](ApprovalParties& p) {
             return withClaims(p, [](auto& c) { c.issued = ApprovalParties::now + 120; c.expires = c.issued + 1; });
         }, "Laptop"},
        {"a lower-case escape of a non-ASCII letter", [](ApprovalParties& p) { return withMember(p, "device", "\"Caf\\u00e9\""); }, "Caf\xc3\xa9"},
        {"a character beyond the basic plane", [](ApprovalParties& p) { return withMember(p, "device", "\"\\ud83d\\ude00\""); }, "\xf0\x9f\x98\x80"},
        {"the short escapes", [](ApprovalParties& p) {
             return withMember(p, "device", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u007f/\"");
         }, "\"\\\b\f\n\r\t\x01\x7f/"},
        {"an empty device name", [](ApprovalParties& p) { return withMember(p, "device", "\"\""); }, ""},
        {"2047 bytes", [](ApprovalParties& p) { return documentOfBodyLength(p, 1470); }, std::string(1470 - 0, 'x')},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ApprovalParties parties;
        std::string document = item.document(parties);
        ASSERT_EQ(verifyFailure(parties, document), std::nullopt);
        // A 1470-byte body encodes to 1960 characters, plus 1 for the dot and 86 for the
        // signature. The name is only padding here, so the total length is checked instead.
        if (std::string(item.name) == "2047 bytes") {
            EXPECT_EQ(document.size(), 2047u);
            continue;
        }
        EXPECT_EQ(EmailApproval::parse(document).device, item.device);
    }
}

TEST(EmailApproval, IsCurrentFromTwoMinutesBeforeIssueUntilExpiry) {
    EmailApproval approval;
    approval.issued = 1000;
    approval.expires = 1300;
    // Validity starts at 1000 - 120 = 880, inclusive, and ends at 1300, exclusive. The two extreme
    // values must also give false, so the comparison must not do arithmetic on now that could
    // overflow.
    const std::pair<int64_t, bool> cases[] = {{879, false},
                                              {880, true},
                                              {1299, true},
                                              {1300, false},
                                              {std::numeric_limits<int64_t>::min(), false},
                                              {std::numeric_limits<int64_t>::max(), false}};
    for (auto [now, current] : cases) EXPECT_EQ(approval.isCurrent(now), current) << now;
}

TEST(EmailApproval, StrictBase64URLTakesOnlyTheCanonicalUnpaddedForm) {
    // The indexes 62, 63 and 60 give the bits 111110 111111 111100, which are the bytes fb and ff
    // with two zero bits left over. Ending in "9" (61) sets one of those bits and is refused.
    // Lengths of 1 and 5 cannot occur, because a single leftover character holds only 6 bits.
    EXPECT_EQ(EmailApproval::strictBase64URL("-_8"), Bytes({0xfb, 0xff}));
    for (const char* text : {"", "-_9", "-_8=", "+_8", "/_8", "A", "AAAAA", "A A"}) {
        EXPECT_EQ(EmailApproval::strictBase64URL(text), std::nullopt) << text;
    }
}

TEST(EmailApproval, CanonicalJSONOrdersKeysByScalarAndEscapesAsSpecified) {
    // The keys are given out of order. By scalar value "B" (0x42) comes before "a" (0x61), a
    // prefix before the longer key, and é (0xe9) after all ASCII letters. The slash is written
    // without an escape.
    nlohmann::json object = {{"b", 1}, {"a", -5}, {"ab", "x"}, {"B", 0}, {"\xc3\xa9", "/"}};
    EXPECT_EQ(stringOf(*EmailApproval::canonicalJSON(object)), "{\"B\":0,\"a\":-5,\"ab\":\"x\",\"b\":1,\"\\u00e9\":\"/\"}");
    EXPECT_EQ(stringOf(*EmailApproval::canonicalJSON(nlohmann::json::object())), "{}");
    // The explicit length of 14 covers ten single-byte characters and one four-byte character. The
    // latter lies beyond 16 bits and is therefore written as a surrogate pair, while 0x7f is
    // escaped like a control character.
    nlohmann::json text = {{"t", std::string("\b\t\n\f\r\"\\\x01\x1f\x7f\xf0\x9f\x98\x80", 14)}};
    EXPECT_EQ(stringOf(*EmailApproval::canonicalJSON(text)),
              "{\"t\":\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f\\u007f\\ud83d\\ude00\"}");
    // Each value is wrapped in an object under "k", so this tests member values: only integers and
    // strings have a canonical form, and nested arrays or objects give nothing, even when empty.
    // The top level must itself be an object.
    for (const nlohmann::json& value : {nlohmann::json(true), nlohmann::json(1.5), nlohmann::json(nullptr),
                                        nlohmann::json::array(), nlohmann::json::object()}) {
        EXPECT_EQ(EmailApproval::canonicalJSON({{"k", value}}), std::nullopt) << value.dump();
    }
    EXPECT_EQ(EmailApproval::canonicalJSON(nlohmann::json::array()), std::nullopt);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
public:
    // The old value is copied before the change, since the pointer from getenv may become invalid
    // once the variable is set. A null value removes the variable for the scope. The name is kept
    // as a pointer and must outlive this object, as a literal does.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable did not exist, which the destructor restores by unsetting it. That
    // differs from a variable that existed with an empty value.
    std::optional<std::string> old_;
};

TEST(SiteKey, DecodesOnlyPaddedBase64OfThirtyTwoBytes) {
    test::ApprovalSigner service;
    EXPECT_EQ(SiteKey::decode(service.publicKeyBase64()), service.publicKey());
    EXPECT_EQ(SiteKey::decode(base64(randomBytes(31))), std::nullopt);
    EXPECT_EQ(SiteKey::decode(base64(randomBytes(33))), std::nullopt);
    // 32 bytes encode to 44 characters with one "=" at the end, so dropping the last character
    // removes only padding and leaves all the key bits in place.
    std::string unpadded = service.publicKeyBase64();
    unpadded.pop_back();
    EXPECT_EQ(SiteKey::decode(unpadded), std::nullopt);
    EXPECT_EQ(SiteKey::decode(""), std::nullopt);
}

TEST(SiteKey, EnvironmentOverridesTheBuildAndAMissingKeyIsAClearError) {
    test::ApprovalSigner service;
    {
        ScopedEnvironment key("KELPO_ACCOUNT_PUBLIC_KEY", service.publicKeyBase64().c_str());
        EXPECT_EQ(SiteKey::key(), service.publicKey());
        EXPECT_EQ(SiteKey::required(), service.publicKey());
    }
    {
        // An unreadable override gives no key at all and does not fall back to the one in the
        // build. key reports this as an empty result, while required throws.
        ScopedEnvironment key("KELPO_ACCOUNT_PUBLIC_KEY", "not a key");
        EXPECT_EQ(SiteKey::key(), std::nullopt);
        EXPECT_THROW(SiteKey::required(), SettingError);
    }
    // Only a build without its own key can show the missing-key error, as otherwise that key would
    // be found. The variable is unset explicitly because the surrounding environment may define
    // it.
    if (std::string(build::accountPublicKey).empty()) {
        ScopedEnvironment key("KELPO_ACCOUNT_PUBLIC_KEY", nullptr);
        EXPECT_EQ(SiteKey::key(), std::nullopt);
        try {
            SiteKey::required();
            ADD_FAILURE() << "no error without a key";
        } catch (const SettingError& error) {
            // The message has to contain the variable's name, so that whoever reads it knows which
            // setting to supply.
            EXPECT_NE(std::string(error.what()).find("KELPO_ACCOUNT_PUBLIC_KEY"), std::string::npos);
        }
    }
}

TEST(SiteKey, TextsNameTheAccountService) {
    // The override must be in force while the texts are built, because the signature and
    // missing-key texts contain the host name. The other two texts are fixed.
    ScopedEnvironment host("KELPO_ACCOUNT_HOST", "accounts.kelpo.test");
    EXPECT_STREQ(EmailApproval::Failure(Kind::badSignature).what(), "the approval is not signed by accounts.kelpo.test");
    EXPECT_EQ(SiteKey::missingKeyText(), "this build has no key of the account service accounts.kelpo.test");
    EXPECT_STREQ(EmailApproval::Failure(Kind::malformed).what(), "malformed approval");
    EXPECT_STREQ(EmailApproval::Failure(Kind::expired).what(), "the approval expired (check this computer's clock)");
}

TEST(EmailApprovalKeys, StayInAnExitHandlerThatRunsWhileTheProcessEnds) {
    test::useFreshProcessesForDeathTests();
    // The check captures nothing and builds its expected list on each call, so it does not itself
    // lean on a static object that may already be destroyed. The form of std::equal with both ends
    // also compares the lengths, so a missing or extra key fails.
    auto keys = [] {
        const std::vector<std::string> sorted{"agreement_key", "device", "exp", "host", "iat",
                                              "nonce", "purpose", "signing_key", "v"};
        return std::equal(EmailApproval::keys().begin(), EmailApproval::keys().end(), sorted.begin(), sorted.end());
    };
    // The statement runs in a child process, which must end with code 0 for the test to pass.
    EXPECT_EXIT(test::exitAndCheckAfterStaticsAreDestroyed(keys, keys), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelpo
