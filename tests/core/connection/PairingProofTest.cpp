/*
 * Checks the proof a viewer seals for a host during pairing, and the labelled byte strings that go
 * into it. The fixture gives each side a fresh identity; sealFor acts as the viewer and openAtHost
 * as the host. Opening needs the same host fingerprint and the matching keys of both sides, so
 * tests change one input at a time and expect a failure. On the wire, a 65-byte encapsulated key
 * is followed by the sealed code, signing key and name.
 */
#include "core/connection/PairingProof.hpp"

#include <gtest/gtest.h>

#include "core/connection/Errors.hpp"
#include "core/connection/HpkeInfo.hpp"
#include "core/platform/Hpke.hpp"

namespace kelpo {
namespace {

DeviceIdentity newIdentity() {
    return DeviceIdentity(crypto::P256PrivateKey::generate(), crypto::P256PrivateKey::generate());
}

// GoogleTest builds a new fixture for each test, so keys and code differ every time and
// expectations can rest on lengths and opened contents but not on fixed ciphertext.
class PairingProofTest : public ::testing::Test {
protected:
    DeviceIdentity viewer = newIdentity();
    DeviceIdentity host = newIdentity();
    Bytes code = randomBytes(16);

    Bytes sealFor(std::string_view name) {
        return PairingProof::seal(code, name, viewer, host.agreementPublicKey(), host.fingerprint());
    }
    // The viewer's agreement key is passed in because it is needed to open the proof. The signing
    // key, by contrast, comes out of the plaintext.
    PairingProof::Opened openAtHost(ByteView proof) {
        return PairingProof::open(proof, viewer.agreementPublicKey(), host, host.fingerprint());
    }
};

TEST(PairingProofToken, IsTheDigestOfLabelAndCode) {
    const Bytes code(16, 0x42);
    Bytes labelled = bytesOf("KP1 relay token");
    labelled.insert(labelled.end(), code.begin(), code.end());
    EXPECT_EQ(PairingProof::relayToken(code), crypto::sha256(labelled));
    EXPECT_EQ(PairingProof::relayToken(code), PairingProof::relayToken(Bytes(16, 0x42)));
    EXPECT_NE(PairingProof::relayToken(code), crypto::sha256(code));
    EXPECT_EQ(PairingProof::relayToken(code).size(), 32u);
}

TEST(HpkeInfo, IsLabelThenViewerNonceThenHostNonce) {
    const Bytes viewerNonce(32, 1), hostNonce(32, 2);
    const Bytes info = hpkeInfo("KP1 h2v", viewerNonce, hostNonce);
    // 7 label bytes and two 32-byte nonces give 71 with no separators, which puts the viewer's
    // nonce at offset 7 and the host's at 39.
    ASSERT_EQ(info.size(), 71u);
    EXPECT_EQ(stringOf(ByteView(info).first(7)), "KP1 h2v");
    EXPECT_EQ(info[7], 1);
    EXPECT_EQ(info[39], 2);
    EXPECT_EQ(PairingProof::info(Bytes(32, 9)).size(), 40u);
}

TEST_F(PairingProofTest, OpensAtARecipientWithInfoWrittenOutFromTheWireRules) {
    // "KP1 pair" and the host's fingerprint, spelled out here rather than built by the library.
    const Bytes fingerprint = host.fingerprint();
    Bytes info = {'K', 'P', '1', ' ', 'p', 'a', 'i', 'r'};
    info.insert(info.end(), fingerprint.begin(), fingerprint.end());
    ASSERT_EQ(info.size(), 40u);
    EXPECT_EQ(PairingProof::info(fingerprint), info);

    const Bytes proof = sealFor("Den");
    // Opens with the HPKE recipient directly, so PairingProof::open cannot hide a layout error it
    // shares with seal. The first 65 bytes are an uncompressed P-256 point.
    crypto::HpkeRecipient recipient(ByteView(proof).first(65), info, host.agreementKey(), viewer.agreementPublicKey());
    const Bytes plaintext = recipient.open(ByteView(proof).subspan(65));
    // The name has no length field: it is whatever follows the 16 code bytes and 65 key bytes.
    ASSERT_EQ(plaintext.size(), 16u + 65u + 3u);
    EXPECT_EQ(Bytes(plaintext.begin(), plaintext.begin() + 16), code);
    EXPECT_EQ(Bytes(plaintext.begin() + 16, plaintext.begin() + 81), viewer.signingPublicKey());
    EXPECT_EQ(stringOf(ByteView(plaintext).subspan(81)), "Den");
}

TEST_F(PairingProofTest, OpensAtTheHostToCodeSigningKeyAndName) {
    const Bytes proof = sealFor("Kitchen Mac");
    // 162 is 65 for the encapsulated key, 16 for the code, 65 for the signing key and 16 for the
    // authentication tag. The name adds its 11 bytes.
    EXPECT_EQ(proof.size(), 162u + 11);
    const auto opened = openAtHost(proof);
    EXPECT_EQ(opened.code, code);
    EXPECT_EQ(opened.signingKey, viewer.signingPublicKey());
    EXPECT_EQ(opened.name, "Kitchen Mac");
}

TEST_F(PairingProofTest, NamesAreCutTo64BytesOnTheWire) {
    struct Case {
        std::string name;
        size_t proofLength;
        // 162 + 64 = 226 is the longest proof. The cut counts bytes, not characters, so after 63
        // letters only 0xC3 is sent and opening replaces it. That opened name has 66 bytes, more
        // than the limit on the wire.
        std::string opened;
    } cases[] = {
        {"", 162, ""},
        {std::string(70, 'a'), 226, std::string(64, 'a')},
        {std::string(63, 'b') + "\xC3\xA9", 226, std::string(63, 'b') + "\xEF\xBF\xBD"},  // é cut in half
        {std::string(62, 'c') + "\xC3\xA9", 226, std::string(62, 'c') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const Bytes proof = sealFor(c.name);
        EXPECT_EQ(proof.size(), c.proofLength) << c.name;
        EXPECT_EQ(openAtHost(proof).name, c.opened) << c.name;
    }
}

TEST_F(PairingProofTest, OpensOnlyForTheHostFingerprintAndViewerKeyItWasSealedWith) {
    const Bytes proof = sealFor("viewer");
    // Both keys match here; only the fingerprint in the info differs.
    EXPECT_THROW(PairingProof::open(proof, viewer.agreementPublicKey(), host, crypto::sha256(bytesOf("other"))),
                 CryptoError);
    // The viewer's key authenticates the sender, so another viewer's key must fail although the
    // host can use its own private key.
    EXPECT_THROW(PairingProof::open(proof, newIdentity().agreementPublicKey(), host, host.fingerprint()),
                 CryptoError);
    EXPECT_THROW(PairingProof::open(proof, viewer.agreementPublicKey(), newIdentity(), host.fingerprint()),
                 CryptoError);
    Bytes changed = proof;
    // Offset 100 lies in the ciphertext, beyond the 65 key bytes, so the flipped bit is caught by
    // the authentication tag.
    changed[100] ^= 1;
    EXPECT_THROW(openAtHost(changed), CryptoError);
}

TEST_F(PairingProofTest, ShortProofsAndPlaintextsFailAsHandshakeErrors) {
    const Bytes proof = sealFor("viewer");
    try {
        openAtHost(ByteView(proof).first(146));
        FAIL() << "a 146-byte proof opened";
    } catch (const DVError& e) {
        EXPECT_EQ(e.kind(), DVError::Kind::handshake);
        EXPECT_EQ(std::string(e.what()), "secure handshake failed: short pairing proof");
    }
    // 150 bytes pass the length check, so the cut-off ciphertext fails in decryption, with
    // CryptoError in place of DVError.
    EXPECT_THROW(openAtHost(ByteView(proof).first(150)), CryptoError);

    // A well-sealed plaintext of 80 bytes opens but is too short to hold code and key.
    auto sender = viewer.hpkeSender(host.agreementPublicKey(), PairingProof::info(host.fingerprint()));
    Bytes shortProof = sender.encapsulatedKey();
    const Bytes sealed = sender.seal(Bytes(80, 7));
    shortProof.insert(shortProof.end(), sealed.begin(), sealed.end());
    // 65 + 80 + 16 = 161 bytes get past the check on the proof, so the refusal below comes from
    // the plaintext, which needs 16 + 65 = 81.
    ASSERT_GE(shortProof.size(), PairingProof::minimumLength);
    try {
        openAtHost(shortProof);
        FAIL() << "an 80-byte plaintext was accepted";
    } catch (const DVError& e) {
        EXPECT_EQ(e.detail(), "short pairing proof");
    }
}

TEST_F(PairingProofTest, InvalidKeysFailBeforeAnythingIsSealedOrOpened) {
    // 33 bytes starting with 0x02 have the shape of a compressed P-256 point; both calls expect
    // the 65-byte uncompressed form.
    Bytes compressed(host.agreementPublicKey().begin(), host.agreementPublicKey().begin() + 33);
    compressed[0] = 0x02;
    EXPECT_THROW(PairingProof::seal(code, "v", viewer, compressed, host.fingerprint()), CryptoError);
    EXPECT_THROW(PairingProof::open(sealFor("v"), compressed, host, host.fingerprint()), CryptoError);
}

}  // namespace
}  // namespace kelpo
