/*
 * Pins the byte layouts and refusals of the three structures that carry an email approval between
 * viewer, relay and host: the host card, the sealed proof and the request. Each is built with real
 * identities, then checked at fixed offsets or cut, swapped and re-signed to see which error comes
 * back. The card gives the viewer an agreement key signed by the host, the proof is sealed to that
 * key, and the request carries a proof beside the document. Offsets and lengths are written as
 * plain numbers, so a changed layout fails here even if both ends of the library change together.
 */
#include <gtest/gtest.h>

#include "core/account/AccountError.hpp"
#include "core/account/EmailApprovalProof.hpp"
#include "core/account/EmailApprovalRequest.hpp"
#include "core/account/HostCard.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Hpke.hpp"
#include "EmailApprovalFixture.hpp"
#include "support/EmailRelay.hpp"

namespace kelpo {
namespace {

using test::makeIdentity;

// The card the relay puts together from the host's login key and state payload.
Bytes cardOf(const DeviceIdentity& host, uint32_t secondsLeft = 600) {
    // The state payload begins with an on/off byte and the remaining time, while a card has the
    // login key in front of the agreement key and the signature.
    return test::EmailRelay::card(host.signingPublicKey(), HostCard::statePayload(secondsLeft, host));
}

// Copies the parts in the given order with nothing between them, so expected layouts can be
// written out by hand.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// No time and zero seconds both give the single byte 0x00, with no key or signature behind it.
TEST(HostCard, StatePayloadIsOffWithoutTimeAndCapsTheWindowAtSevenDays) {
    auto host = makeIdentity();
    EXPECT_EQ(HostCard::statePayload(std::nullopt, *host), Bytes{0x00});
    EXPECT_EQ(HostCard::statePayload(0, *host), Bytes{0x00});

    // 1,000,000 seconds is more than seven days, so the payload must carry 7 * 86,400 = 604,800,
    // which is 0x00093A80 in big-endian order.
    Bytes on = HostCard::statePayload(1'000'000, *host);
    // Guards the fixed offsets below: 1 flag byte, 65 key bytes and 4 time bytes make 70, and the
    // signature takes the rest.
    ASSERT_GT(on.size(), 70u);
    EXPECT_EQ(on[0], 0x01);
    EXPECT_EQ(Bytes(on.begin() + 1, on.begin() + 66), host->agreementPublicKey());
    EXPECT_EQ(Bytes(on.begin() + 66, on.begin() + 70), Bytes({0x00, 0x09, 0x3A, 0x80}));
    // The signed text is 22 label bytes, 32 fingerprint bytes and 65 key bytes, 119 in all. The
    // seconds are not part of it, so the signature does not vouch for the time left.
    Bytes text = concat({bytesOf("KP1 host agreement key"), host->fingerprint(), host->agreementPublicKey()});
    EXPECT_EQ(text.size(), 119u);
    EXPECT_EQ(HostCard::message(host->fingerprint(), host->agreementPublicKey()), text);
    EXPECT_TRUE(crypto::ecdsaP256Verify(host->signingPublicKey(), ByteView(on).subspan(70), text));
}

TEST(HostCard, VerifyReturnsTheAgreementKeyOfTheHostsOwnCard) {
    auto host = makeIdentity();
    EXPECT_EQ(HostCard::verify(cardOf(*host), host->fingerprint()), host->agreementPublicKey());
}

// Each case must end as `tampered`, whether the card is too short, belongs to someone else or
// fails its signature, so a caller has one kind to handle.
TEST(HostCard, VerifyRefusesEveryCardThatIsNotTheHosts) {
    auto host = makeIdentity();
    auto other = makeIdentity();
    Bytes card = cardOf(*host);
    Bytes swappedKey = card;
    // Overwrites bytes 65 to 129, the agreement key, and leaves the host's signature over the old
    // key in place.
    std::copy(other->agreementPublicKey().begin(), other->agreementPublicKey().end(), swappedKey.begin() + 65);
    // Both keys are the host's and the signature is really its own; just the fingerprint inside
    // the signed text is wrong.
    Bytes forOtherFingerprint = concat({host->signingPublicKey(), host->agreementPublicKey(),
                                        host->sign(HostCard::message(other->fingerprint(), host->agreementPublicKey()))});
    Bytes invalidAgreementKey = card;
    // An uncompressed P-256 point starts with 0x04, so this first byte makes the 65 bytes no valid
    // point.
    invalidAgreementKey[65] = 0x02;
    // 130 bytes are the two keys with no signature at all, and 131 add a single byte of it: the
    // lengths on either side of where the signature starts.
    const std::pair<const char*, Bytes> cases[] = {
        {"130 bytes", Bytes(card.begin(), card.begin() + 130)},
        {"one signature byte", Bytes(card.begin(), card.begin() + 131)},
        {"another host's valid card", cardOf(*other)},
        {"signed for another fingerprint", forOtherFingerprint},
        {"another agreement key", swappedKey},
        {"an agreement key that is not a point", invalidAgreementKey},
        {"a changed signature", [&] { Bytes c = card; c.back() ^= 1; return c; }()},
        {"empty", Bytes{}},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        try {
            HostCard::verify(bad, host->fingerprint());
            ADD_FAILURE() << "accepted";
        } catch (const AccountError& error) {
            EXPECT_EQ(error.kind(), AccountError::Kind::tampered);
        }
    }
}

TEST(EmailApprovalProof, HostOpensTheSigningKeyAndNonceTheViewerSealed) {
    auto viewer = makeIdentity();
    auto host = makeIdentity();
    Bytes nonce = randomBytes(16);
    Bytes proof = EmailApprovalProof::seal(nonce, *viewer, host->agreementPublicKey(), host->fingerprint());
    // 65 bytes of encapsulated key, then the sealed 65-byte signing key and 16-byte nonce with a
    // 16-byte tag: 81 + 16 = 97.
    EXPECT_EQ(proof.size(), 65u + 97u);
    auto opened = EmailApprovalProof::open(proof, viewer->agreementPublicKey(), *host, host->fingerprint());
    EXPECT_EQ(opened, (EmailApprovalProof::Opened{viewer->signingPublicKey(), nonce}));
}

TEST(EmailApprovalProof, InfoIsTheLabelAndTheHostFingerprint) {
    // Opened with a recipient whose info is written out from the wire rules, not by the library's helper.
    auto viewer = makeIdentity();
    auto host = makeIdentity();
    Bytes proof = EmailApprovalProof::seal(randomBytes(16), *viewer, host->agreementPublicKey(), host->fingerprint());
    Bytes info = {'K', 'P', '1', ' ', 'e', 'm', 'a', 'i', 'l', ' ', 'a', 'p', 'p', 'r', 'o', 'v', 'a', 'l'};
    Bytes fingerprint = host->fingerprint();
    info.insert(info.end(), fingerprint.begin(), fingerprint.end());
    // The viewer's agreement key goes in as the sender's key, so opening also proves who sealed
    // the proof.
    crypto::HpkeRecipient recipient(ByteView(proof).first(65), info, host->agreementKey(), viewer->agreementPublicKey());
    Bytes plaintext = recipient.open(ByteView(proof).subspan(65));
    EXPECT_EQ(Bytes(plaintext.begin(), plaintext.begin() + 65), viewer->signingPublicKey());
    EXPECT_EQ(EmailApprovalProof::info(host->fingerprint()), info);
}

TEST(EmailApprovalProof, OpenRefusesShortForeignAndMisshapenProofs) {
    auto viewer = makeIdentity();
    auto host = makeIdentity();
    Bytes proof = EmailApprovalProof::seal(randomBytes(16), *viewer, host->agreementPublicKey(), host->fingerprint());
    // Turns each outcome into text: a handshake error keeps its message, while a failed decryption
    // becomes "crypto".
    auto handshakeText = [&](ByteView bad) -> std::string {
        try {
            EmailApprovalProof::open(bad, viewer->agreementPublicKey(), *host, host->fingerprint());
        } catch (const DVError& error) {
            return error.what();
        } catch (const CryptoError&) {
            return "crypto";
        }
        return "opened";
    };
    // 81 bytes stop at the length check; 82, one more, pass it and fail in decryption because the
    // ciphertext is cut.
    EXPECT_EQ(handshakeText(ByteView(proof).first(81)), "secure handshake failed: short approval proof");
    EXPECT_EQ(handshakeText(ByteView(proof).first(82)), "crypto");
    // Sealed by another viewer than the one whose agreement key the host passes.
    auto stranger = makeIdentity();
    Bytes foreign = EmailApprovalProof::seal(randomBytes(16), *stranger, host->agreementPublicKey(), host->fingerprint());
    EXPECT_EQ(handshakeText(foreign), "crypto");
    // Sealed for another host fingerprint.
    Bytes elsewhere = EmailApprovalProof::seal(randomBytes(16), *viewer, host->agreementPublicKey(), randomBytes(32));
    EXPECT_EQ(handshakeText(elsewhere), "crypto");
    // A plaintext of 80 bytes.
    auto sender = viewer->hpkeSender(host->agreementPublicKey(), EmailApprovalProof::info(host->fingerprint()));
    // Keys and info are right, so this decrypts; at 80 bytes it is one short of the 65 + 16
    // expected, and the check on the plaintext must catch it.
    Bytes shortPlain = concat({sender.encapsulatedKey(), sender.seal(Bytes(80, 7))});
    EXPECT_EQ(handshakeText(shortPlain), "secure handshake failed: bad approval proof");
}

TEST(EmailApprovalRequest, PayloadRoundTripsAndNamesTheDevice) {
    auto viewer = makeIdentity();
    EmailApprovalRequest request{randomBytes(16), viewer->signingPublicKey(), "abc.def", randomBytes(162)};
    Bytes payload = request.payload();
    // Nonce, signing key, two-byte document length, document, then the proof with no length of its
    // own: it is whatever remains. The length sits at 16 + 65 = 81, high byte first.
    EXPECT_EQ(payload.size(), 16u + 65u + 2u + 7u + 162u);
    EXPECT_EQ(payload[81], 0);
    EXPECT_EQ(payload[82], 7);
    EXPECT_EQ(EmailApprovalRequest::decode(payload), request);
    EXPECT_EQ(request.deviceKey(), hex(crypto::sha256(viewer->signingPublicKey())).substr(0, 12));
}

TEST(EmailApprovalRequest, ReadsEdgesOfTheLayout) {
    Bytes head = concat({Bytes(16, 1), Bytes(65, 4)});
    // 83 bytes with a zero length are the shortest readable payload; one byte less is the first
    // refused case below.
    auto empty = EmailApprovalRequest::decode(concat({head, Bytes{0, 0}}));
    EXPECT_EQ(empty.document, "");
    EXPECT_TRUE(empty.proof.empty());

    auto lossy = EmailApprovalRequest::decode(concat({head, Bytes{0, 3}, Bytes{'a', 0xff, 'b'}}));
    // 0xff is not valid UTF-8 and is read as U+FFFD instead of failing. The literal is split
    // because "\xbd" followed directly by b would be read as one longer hex escape.
    EXPECT_EQ(lossy.document, "a\xef\xbf\xbd" "b");

    // 0x0801 is 2049, refused although 3000 bytes follow, so this is the length limit at work and
    // not missing data.
    const std::pair<const char*, Bytes> truncated[] = {
        {"82 bytes", Bytes(82, 0)},
        {"length 2049 with enough bytes", concat({head, Bytes{0x08, 0x01}, Bytes(3000, 'a')})},
        {"fewer bytes than the length", concat({head, Bytes{0, 10}, Bytes(9, 'a')})},
    };
    for (const auto& [name, payload] : truncated) {
        SCOPED_TRACE(name);
        try {
            EmailApprovalRequest::decode(payload);
            ADD_FAILURE() << "read";
        } catch (const ProtocolError& error) {
            EXPECT_EQ(error.kind(), ProtocolError::Kind::truncated);
        }
    }
    // The writer refuses the same 2049 bytes, but with std::length_error, since here the caller is
    // at fault and not the peer.
    EmailApprovalRequest tooLong{Bytes(16), Bytes(65), std::string(2049, 'a'), {}};
    EXPECT_THROW(tooLong.payload(), std::length_error);
}

}  // namespace
}  // namespace kelpo
