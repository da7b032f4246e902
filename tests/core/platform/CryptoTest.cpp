/*
 * Checks the crypto wrappers against published vectors, then against input they must refuse.
 * Random keys are used where a round trip or an agreement between two sides is the proof. Failure
 * takes two forms: malformed keys, lengths or counts given to an operation throw CryptoError,
 * while data that doesn't authenticate or verify gives an empty or false result.
 */
#include "core/platform/Crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelpo::crypto {
namespace {

// Throws on malformed hex, so a mistyped vector fails its test instead of being compared as empty
// bytes.
Bytes unhex(std::string_view text) { return fromHex(text).value(); }

// The P-256 base point uncompressed: 04, then 32 bytes of x and 32 of y, 65 bytes in all.
const std::string kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The order n of the P-256 group; a private key must lie from 1 to n - 1.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(Digests, MatchPublishedVectors) {
    EXPECT_EQ(hex(sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 case 1
    EXPECT_EQ(hex(hmacSHA256(Bytes(20, 0x0b), bytesOf("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Digests, HmacWithEmptyKeyEqualsZeroKey) {
    // HMAC fills a key shorter than its 64-byte block with zeros, so both keys end up as the same
    // block.
    EXPECT_EQ(hmacSHA256({}, bytesOf("x")), hmacSHA256(Bytes(32, 0), bytesOf("x")));
}

TEST(Hkdf, MatchesRfc5869Vectors) {
    const Bytes ikm(22, 0x0b);
    // case 1
    Bytes salt = unhex("000102030405060708090a0b0c");
    Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(hex(hkdfExtract(salt, ikm)), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    // 42 bytes take one full 32-byte block and 10 bytes of a second, so the chaining between
    // blocks and the final cut are both covered.
    EXPECT_EQ(hex(hkdfSHA256(ikm, salt, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // case 3: empty salt and info
    EXPECT_EQ(hex(hkdfExtract({}, ikm)), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    EXPECT_EQ(hex(hkdfSHA256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, RefusesOutputLongerThan255Blocks) {
    // The block counter is a single byte starting at 1, which limits the output to 255 blocks of
    // 32, or 8160 bytes; one byte more must throw.
    EXPECT_EQ(hkdfExpand(Bytes(32, 1), {}, 255 * 32).size(), 255u * 32);
    EXPECT_THROW(hkdfExpand(Bytes(32, 1), {}, 255 * 32 + 1), CryptoError);
}

TEST(Pbkdf2, MatchesPublishedVectorsAndChecksIterations) {
    EXPECT_EQ(hex(pbkdf2SHA256(bytesOf("password"), bytesOf("salt"), 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // A second iteration is the smallest count that exercises the XOR of successive rounds.
    EXPECT_EQ(hex(pbkdf2SHA256(bytesOf("password"), bytesOf("salt"), 2, 32)),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    EXPECT_THROW(pbkdf2SHA256(bytesOf("password"), bytesOf("salt"), 0, 32), CryptoError);
}

TEST(AesGcm, MatchesNistVectors) {
    const Bytes key(32, 0);
    const Bytes nonce(12, 0);
    // With no plaintext the output is the 16-byte tag alone.
    EXPECT_EQ(hex(aes256gcmSeal(key, nonce, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    // The sealed form is the ciphertext followed by the tag, here 16 + 16 bytes.
    EXPECT_EQ(hex(aes256gcmSeal(key, nonce, {}, Bytes(16, 0))),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, OpenRefusesAnyChangeAndShortInput) {
    const Bytes key = randomBytes(32), nonce = randomBytes(12), aad = bytesOf("aad");
    const Bytes sealed = aes256gcmSeal(key, nonce, aad, bytesOf("secret text"));
    EXPECT_EQ(aes256gcmOpen(key, nonce, aad, sealed), bytesOf("secret text"));
    // The 11 text bytes and the 16 tag bytes are altered in turn, so all 27 positions must matter.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes changed = sealed;
        changed[i] ^= 1;
        EXPECT_FALSE(aes256gcmOpen(key, nonce, aad, changed)) << "byte " << i;
    }
    EXPECT_FALSE(aes256gcmOpen(key, nonce, bytesOf("aaD"), sealed));
    // 15 bytes can't even hold a tag, so this must be refused before any split into ciphertext and
    // tag.
    EXPECT_FALSE(aes256gcmOpen(key, nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)));
    // A key of the wrong length is a caller's mistake and throws, unlike data that fails to open.
    EXPECT_THROW(aes256gcmSeal(Bytes(31, 0), nonce, {}, {}), CryptoError);
}

TEST(AesGcm, KeyedContextMatchesOneShotAcrossNonces) {
    const Bytes key = randomBytes(32);
    // One context serves all the rounds, so state left over from an earlier nonce would show as a
    // difference from the one-shot call.
    AES256GCM gcm(key);
    // Round 0 has neither associated data nor text; round 3 has 3 and 3000 bytes.
    for (int i = 0; i < 4; ++i) {
        const Bytes nonce = randomBytes(12), aad = randomBytes(static_cast<size_t>(i)),
                    text = randomBytes(static_cast<size_t>(i) * 1000);
        const Bytes sealed = gcm.seal(nonce, aad, text);
        EXPECT_EQ(sealed, aes256gcmSeal(key, nonce, aad, text));
        EXPECT_EQ(gcm.open(nonce, aad, sealed), text);
        Bytes changed = sealed;
        // The last byte belongs to the tag.
        changed.back() ^= 0x80;
        EXPECT_FALSE(gcm.open(nonce, aad, changed));
    }
}

TEST(Ed25519, VerifiesRfc8032VectorAndRefusesChanges) {
    const Bytes key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes sig = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
        "be24655141438e7a100b");
    // This vector signs the empty message.
    EXPECT_TRUE(ed25519Verify(key, sig, {}));
    EXPECT_FALSE(ed25519Verify(key, sig, bytesOf("x")));
    // A 31-byte key gives false here, not an exception.
    EXPECT_FALSE(ed25519Verify(Bytes(key.begin(), key.end() - 1), sig, {}));
    sig[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(key, sig, {}));
}

TEST(P256PublicKey, AcceptsOnlyUncompressedPointsOnTheCurve) {
    const Bytes g = unhex(kGenerator);
    EXPECT_TRUE(isValidP256PublicKey(g));

    // Changes are made on the hex text: byte edits on the decoded vector trip a false null-dereference warning.
    const std::string x = kGenerator.substr(2, 64), y = kGenerator.substr(66);
    // The prefix 03 marks an odd y, so this is a correct compressed form of the same point and is
    // refused for its format alone.
    const Bytes compressed = unhex("03" + x);  // Gy is odd
    // The last digit of y changes from 5 to 4. For a given x only y and its negative lie on the
    // curve, so this point doesn't.
    const Bytes offCurve = unhex("04" + x + y.substr(0, 63) + "4");
    // The hybrid form has full coordinates and the right length; its prefix is the only
    // difference.
    const Bytes hybrid = unhex("07" + x + y);
    // An x of all ones is larger than the field prime and so isn't a reduced coordinate.
    const Bytes xTooLarge = unhex("04" + std::string(64, 'f') + y);
    const Bytes zero = unhex("04" + std::string(128, '0'));
    const Bytes longer = unhex(kGenerator + "00");
    for (const Bytes& bad : {compressed, offCurve, hybrid, xTooLarge, zero, longer, Bytes(g.begin(), g.end() - 1),
                             Bytes{}, Bytes{0x00}}) {
        EXPECT_FALSE(isValidP256PublicKey(bad)) << hex(bad);
    }
}

TEST(P256PrivateKey, ImportComputesThePublicKey) {
    // The scalar 1 times the base point is the base point itself, which gives a known answer
    // without a stored key pair.
    Bytes one(32, 0);
    one[31] = 1;
    EXPECT_EQ(hex(P256PrivateKey::fromRaw(one).publicKey()), kGenerator);
    // A key pair of the HPKE test vector.
    auto key = P256PrivateKey::fromRaw(unhex("6b62798c9443a1b2427e0a6a20a4ad40ef38a1c9b2ff4a8300edda491abca186"));
    EXPECT_EQ(hex(key.publicKey()),
              "04c63b95a0f0996ec1b676233a8ab8dd353f96610c518c37ed793e099de55ad50fe7fe85dfed9b1b9534676566b02b4205a8f3c"
              "7145a76454e82edb3d9d68eb952");
    // n - 1 is the last valid scalar; its point is -G.
    Bytes nMinusOne = unhex(kOrder);
    // The last byte is 0x51, so subtracting one needs no borrow.
    nMinusOne[31] -= 1;
    const Bytes negG = P256PrivateKey::fromRaw(nMinusOne).publicKey();
    // Negating a point keeps x and changes only y, so the prefix and x, 33 bytes, must match the
    // base point.
    EXPECT_TRUE(std::equal(negG.begin(), negG.begin() + 33, unhex(kGenerator).begin()));
}

TEST(P256PrivateKey, ImportRefusesZeroOrderAndWrongLengths) {
    Bytes nPlusOne = unhex(kOrder);
    // 0x51 becomes 0x52 without a carry.
    nPlusOne[31] += 1;
    // The values sit at and beyond both ends of the valid range; the last two are one byte too
    // short and one too long.
    for (const Bytes& bad : {Bytes(32, 0), unhex(kOrder), nPlusOne, Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)}) {
        EXPECT_THROW(P256PrivateKey::fromRaw(bad), CryptoError) << hex(bad);
    }
}

TEST(P256PrivateKey, RawRepresentationRoundTripsPaddedTo32Bytes) {
    // A number as small as 0x1234 has 30 leading zero bytes, which an export of only the
    // significant bytes would drop.
    Bytes small(32, 0);
    small[30] = 0x12;
    small[31] = 0x34;
    EXPECT_EQ(P256PrivateKey::fromRaw(small).rawRepresentation(), small);
    auto key = P256PrivateKey::generate();
    auto again = P256PrivateKey::fromRaw(key.rawRepresentation());
    EXPECT_EQ(again.publicKey(), key.publicKey());
    EXPECT_TRUE(isValidP256PublicKey(key.publicKey()));
    EXPECT_NE(P256PrivateKey::generate().publicKey(), key.publicKey());
}

TEST(P256PrivateKey, SignaturesAreDerAndVerifyOnlyForTheirMessageAndKey) {
    auto key = P256PrivateKey::generate();
    const Bytes message = bytesOf("KP1 message");
    const Bytes sig = key.signDER(message);
    ASSERT_GE(sig.size(), 8u);
    // DER adds 2 bytes for the sequence and 2 for each integer. An integer has at most 33 bytes,
    // as a set top bit needs a leading zero, so the limit is 2 + 2 * 35 = 72.
    EXPECT_LE(sig.size(), 72u);
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_TRUE(ecdsaP256Verify(key.publicKey(), sig, message));
    EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), sig, bytesOf("KP1 messagE")));
    EXPECT_FALSE(ecdsaP256Verify(P256PrivateKey::generate().publicKey(), sig, message));
    // The signature itself stays intact, so the refusal shows that the parser must use up the
    // whole input.
    Bytes trailing = sig;
    trailing.push_back(0);
    EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), trailing, message));
    // Right length and prefix but no valid point: verifying gives false where key agreement would
    // throw.
    EXPECT_FALSE(ecdsaP256Verify(Bytes(65, 4), sig, message));
    EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), {}, message));
}

TEST(P256PrivateKey, SharedSecretAgreesBothWaysAndRefusesBadPoints) {
    auto a = P256PrivateKey::generate();
    auto b = P256PrivateKey::generate();
    const Bytes ab = a.sharedSecret(b.publicKey());
    EXPECT_EQ(ab.size(), 32u);
    // Each side combines its own private key with the other's public key and must reach the same
    // 32 bytes.
    EXPECT_EQ(ab, b.sharedSecret(a.publicKey()));
    Bytes offCurve = b.publicKey();
    // Byte 64 is the last byte of y, so the length and the prefix stay valid.
    offCurve[64] ^= 1;
    EXPECT_THROW(a.sharedSecret(offCurve), CryptoError);
    EXPECT_THROW(a.sharedSecret(Bytes(b.publicKey().begin(), b.publicKey().begin() + 33)), CryptoError);
}

TEST(P256PrivateKey, OneKeySignsAndAgreesFromManyThreadsAtOnce) {
    const auto key = P256PrivateKey::generate();  // not yet used: the first signatures race to set it up
    const auto peer = P256PrivateKey::generate();
    // Worked out from the peer's side, so that key has made no signature or agreement before the
    // threads start.
    const Bytes expected = peer.sharedSecret(key.publicKey());
    std::atomic<int> good = 0;
    {
        // The threads join when this vector is destroyed; the inner scope makes that happen before
        // the count is read and while everything they captured is still alive.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                const Bytes message = randomBytes(16);
                // A thread counts only if both its signature and its shared secret are right.
                if (ecdsaP256Verify(key.publicKey(), key.signDER(message), message) &&
                    key.sharedSecret(peer.publicKey()) == expected) {
                    ++good;
                }
            });
        }
    }
    EXPECT_EQ(good, 8);
}

TEST(RandomBytes, GivesTheCountAskedFor) {
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomBytes(32).size(), 32u);
    // Two equal draws of 256 random bits are too unlikely to disturb the test.
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(Wipe, ZeroesEveryByte) {
    Bytes secret = randomBytes(40);
    // Makes sure there is something to erase.
    secret[0] = 1;
    wipe(secret);
    // Wiping keeps the length at 40 and changes only the contents.
    EXPECT_EQ(secret, Bytes(40, 0));
}

}  // namespace
}  // namespace kelpo::crypto
