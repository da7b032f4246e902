/*
 * Checks HPKE in its authenticated mode, first against a published vector and then with fresh
 * keys. A sender makes an encapsulated key and seals records; a recipient built from that key, the
 * same info and both parties' keys opens them. Each side counts records by itself, so they must be
 * opened in the order they were sealed, and a failed open must not use up a turn. The last test
 * repeats the key derivation while a process is ending.
 */
#include "core/platform/Hpke.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "support/AfterExit.hpp"

namespace kelpo::crypto {
namespace {

Bytes unhex(const nlohmann::json& value) { return fromHex(value.get<std::string>()).value(); }

nlohmann::json loadVector() {
    std::ifstream in(std::string(KELPO_TEST_DATA_DIR) + "/hpke-auth-p256-sha256-aes256gcm.json");
    return nlohmann::json::parse(in);
}

// DeriveKeyPair of DHKEM(P-256): the vector's keys come from its ikm values this way.
P256PrivateKey deriveKeyPair(ByteView ikm) {
    // The suite id is "KEM" followed by the two-byte KEM number 0x0010; it is mixed into each
    // labeled step.
    Bytes suite = bytesOf("KEM");
    suite.push_back(0x00);
    suite.push_back(0x10);
    const Bytes prk = hpke::labeledExtract(suite, {}, "dkp_prk", ikm);
    // The counter byte enters the expansion, so each round gives a new candidate. Nearly always
    // the first one serves.
    for (int counter = 0; counter < 256; ++counter) {
        const Bytes candidate =
            hpke::labeledExpand(suite, prk, "candidate", Bytes{static_cast<uint8_t>(counter)}, 32);
        // A candidate of zero, or not below the group order, makes the import throw, and the loop
        // then tries the next counter.
        try {
            return P256PrivateKey::fromRaw(candidate);
        } catch (const CryptoError&) {
        }
    }
    throw CryptoError("no key derived");
}

TEST(HpkeKnownAnswer, MatchesEveryValueOfTheVector) {
    const auto v = loadVector();
    // A vector for another suite stops the test here, before its values could cause a run of
    // misleading failures.
    ASSERT_EQ(v["mode"], hpke::modeAuth);
    ASSERT_EQ(v["kem_id"], hpke::kemId);
    ASSERT_EQ(v["kdf_id"], hpke::kdfId);
    ASSERT_EQ(v["aead_id"], hpke::aeadId);

    const auto skR = P256PrivateKey::fromRaw(unhex(v["skRm"]));
    const auto skS = P256PrivateKey::fromRaw(unhex(v["skSm"]));
    const auto skE = P256PrivateKey::fromRaw(unhex(v["skEm"]));
    for (const auto& [ikm, key, sk, pk] : {std::tuple{"ikmR", &skR, "skRm", "pkRm"}, std::tuple{"ikmS", &skS, "skSm", "pkSm"},
                                           std::tuple{"ikmE", &skE, "skEm", "pkEm"}}) {
        // Derivation, import and the public key are compared separately, so a failure shows which
        // step is wrong.
        EXPECT_EQ(deriveKeyPair(unhex(v[ikm])).rawRepresentation(), unhex(v[sk])) << ikm;
        EXPECT_EQ(key->rawRepresentation(), unhex(v[sk])) << sk;
        EXPECT_EQ(key->publicKey(), unhex(v[pk])) << pk;
    }

    const Bytes info = unhex(v["info"]);
    const Bytes enc = unhex(v["enc"]);
    const Bytes shared = unhex(v["shared_secret"]);
    // Sender and recipient reach the shared secret from opposite keys, so each is held to the
    // vector's value and not merely to the other's.
    EXPECT_EQ(hpke::authEncap(skE, skR.publicKey(), skS), shared);
    EXPECT_EQ(hpke::authDecap(enc, skR, skS.publicKey()), shared);

    const hpke::KeySchedule schedule = hpke::keySchedule(shared, info);
    EXPECT_EQ(schedule.context, unhex(v["key_schedule_context"]));
    EXPECT_EQ(schedule.secret, unhex(v["secret"]));
    EXPECT_EQ(schedule.key, unhex(v["key"]));
    EXPECT_EQ(schedule.baseNonce, unhex(v["base_nonce"]));
    EXPECT_EQ(schedule.exporterSecret, unhex(v["exporter_secret"]));

    // A sender normally draws its own ephemeral key; fixing it makes the encapsulated key and the
    // ciphertexts repeatable.
    auto sender = HpkeSender::withEphemeralKeyForTesting(skR.publicKey(), info, skS, skE);
    EXPECT_EQ(sender.encapsulatedKey(), enc);
    HpkeRecipient recipient(enc, info, skR, skS.publicKey());

    // Sorted by sequence number, so the last entry gives the length of the run.
    std::map<uint64_t, nlohmann::json> bySequence;
    for (const auto& e : v["encryptions"]) bySequence[e["sequence_number"].get<uint64_t>()] = e;
    ASSERT_EQ(bySequence.size(), 5u);
    const uint64_t last = bySequence.rbegin()->first;
    // No call here sets the sequence number, so the gaps have to be walked through. If 1 and 4
    // were listed but not 2 and 3, two empty records would be sealed and opened between them.
    for (uint64_t seq = 0; seq <= last; ++seq) {
        auto it = bySequence.find(seq);
        if (it == bySequence.end()) {
            // Records between the listed ones advance both sides in step.
            EXPECT_TRUE(recipient.open(sender.seal({})).empty());
            continue;
        }
        const Bytes aad = unhex(it->second["aad"]);
        const Bytes plaintext = unhex(it->second["plaintext"]);
        const Bytes ciphertext = unhex(it->second["ciphertext"]);
        EXPECT_EQ(sender.seal(plaintext, aad), ciphertext) << "sequence " << seq;
        // The vector's own ciphertext is opened, which keeps this check independent of what seal
        // returned.
        EXPECT_EQ(recipient.open(ciphertext, aad), plaintext) << "sequence " << seq;
    }
}

// Each test gets a new fixture, with new keys and a sender at sequence 0.
class HpkeContexts : public ::testing::Test {
protected:
    P256PrivateKey recipientKey = P256PrivateKey::generate();
    P256PrivateKey senderKey = P256PrivateKey::generate();
    Bytes info = bytesOf("KP1 v2h test info");
    // Members are initialised in the order declared, so the keys and info must stay above the
    // sender that uses them.
    HpkeSender sender{recipientKey.publicKey(), info, senderKey};

    // Each call gives a recipient at sequence 0. It can be made after records are sealed, since
    // the encapsulated key stays the same for the sender's lifetime.
    HpkeRecipient recipient() { return HpkeRecipient(sender.encapsulatedKey(), info, recipientKey, senderKey.publicKey()); }
};

TEST_F(HpkeContexts, OpenRecordsInOrderWithSequenceNumbers) {
    auto r = recipient();
    const Bytes first = sender.seal(bytesOf("one"));
    const Bytes second = sender.seal(bytesOf("one"));
    // The same text seals differently because the sequence number changes the nonce.
    EXPECT_NE(first, second);
    EXPECT_EQ(r.open(first), bytesOf("one"));
    EXPECT_EQ(r.open(second), bytesOf("one"));
    // An empty record is nothing but its tag.
    EXPECT_EQ(sender.seal({}).size(), hpke::tagLength);
    EXPECT_EQ(sender.encapsulatedKey().size(), hpke::encapsulatedKeyLength);
}

TEST_F(HpkeContexts, OpenFailsWithWrongSenderKeyOrInfo) {
    const Bytes record = sender.seal(bytesOf("hello"));
    // Set-up succeeds with a wrong but valid key. The mismatch only gives different derived keys,
    // and so appears at the first open.
    HpkeRecipient wrongSender(sender.encapsulatedKey(), info, recipientKey, P256PrivateKey::generate().publicKey());
    EXPECT_THROW(wrongSender.open(record), CryptoError);
    Bytes otherInfo = info;
    // One changed bit of info is enough to change the derived key.
    otherInfo.back() ^= 1;
    HpkeRecipient wrongInfo(sender.encapsulatedKey(), otherInfo, recipientKey, senderKey.publicKey());
    EXPECT_THROW(wrongInfo.open(record), CryptoError);
    HpkeRecipient wrongRecipient(sender.encapsulatedKey(), info, P256PrivateKey::generate(), senderKey.publicKey());
    EXPECT_THROW(wrongRecipient.open(record), CryptoError);
}

TEST_F(HpkeContexts, OpenFailsOnAnyChangedByteAndKeepsItsTurn) {
    auto r = recipient();
    const Bytes record = sender.seal(bytesOf("sealed text"), bytesOf("aad"));
    for (size_t i = 0; i < record.size(); ++i) {
        Bytes changed = record;
        changed[i] ^= 0x01;
        EXPECT_THROW(r.open(changed, bytesOf("aad")), CryptoError) << "byte " << i;
    }
    EXPECT_THROW(r.open(record, bytesOf("aaD")), CryptoError);
    // One byte less than a tag.
    EXPECT_THROW(r.open(Bytes(record.begin(), record.begin() + 15), bytesOf("aad")), CryptoError);
    // Failed opens do not advance the sequence number.
    EXPECT_EQ(r.open(record, bytesOf("aad")), bytesOf("sealed text"));
}

TEST_F(HpkeContexts, OpenIntoWritesInPlaceAndLeavesNothingOfARecordThatFails) {
    auto r = recipient();
    const Bytes record = sender.seal(bytesOf("sealed text"));
    Bytes changed = record;
    changed[3] ^= 0x01;
    // The buffer has exactly the plaintext's size, 11 bytes. The 0xEE filling tells a buffer that
    // was cleared from one that was never written.
    Bytes out(record.size() - HpkeRecipient::overhead, 0xEE);
    EXPECT_THROW(r.openInto(changed, {}, out), CryptoError);
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "unauthenticated plaintext left behind";
    // A buffer one byte short is refused, and the successful open after it shows that the turn
    // wasn't lost.
    Bytes tooSmall(out.size() - 1);
    EXPECT_THROW(r.openInto(record, {}, tooSmall), CryptoError);
    r.openInto(record, {}, out);
    EXPECT_EQ(out, bytesOf("sealed text"));
}

TEST_F(HpkeContexts, OpenFailsForReplayedOrSkippedRecords) {
    auto r = recipient();
    const Bytes a = sender.seal(bytesOf("a"));
    const Bytes b = sender.seal(bytesOf("b"));
    const Bytes c = sender.seal(bytesOf("c"));
    // The recipient still expects number 0, while b was sealed as number 1.
    EXPECT_THROW(r.open(b), CryptoError);  // skipped a
    EXPECT_EQ(r.open(a), bytesOf("a"));
    EXPECT_THROW(r.open(a), CryptoError);  // replayed
    // After a the recipient expects 1 and c is number 2; the refusal leaves it waiting for b.
    EXPECT_THROW(r.open(c), CryptoError);  // skipped b
    EXPECT_EQ(r.open(b), bytesOf("b"));
    EXPECT_EQ(r.open(c), bytesOf("c"));
}

TEST_F(HpkeContexts, SetUpRefusesInvalidPoints) {
    Bytes compressed(sender.encapsulatedKey().begin(), sender.encapsulatedKey().begin() + 33);
    // With the prefix 02 and the 32 bytes of x this has the shape of a compressed point, which
    // set-up doesn't take.
    compressed[0] = 0x02;
    EXPECT_THROW(HpkeSender(compressed, info, senderKey), CryptoError);
    // Length and prefix are right, so only the check of the point itself can refuse this key.
    EXPECT_THROW(HpkeSender(Bytes(65, 0x04), info, senderKey), CryptoError);
    EXPECT_THROW(HpkeRecipient(compressed, info, recipientKey, senderKey.publicKey()), CryptoError);
    // The sender's public key is checked as strictly as the encapsulated one.
    EXPECT_THROW(HpkeRecipient(sender.encapsulatedKey(), info, recipientKey, compressed), CryptoError);
}

TEST_F(HpkeContexts, EachSenderUsesAFreshEphemeralKey) {
    HpkeSender other(recipientKey.publicKey(), info, senderKey);
    EXPECT_NE(other.encapsulatedKey(), sender.encapsulatedKey());
    // Both records are number 0 with the same text, info and long-term keys, so the ephemeral key
    // alone makes them differ.
    EXPECT_NE(other.seal(bytesOf("x")), sender.seal(bytesOf("x")));
}

// The vector's key schedule, made once and checked again after exit has destroyed the statics.
[[noreturn]] void exitAndCheckTheKeyScheduleAfterwards(const nlohmann::json& v) {
    // The keys start the crypto library first, so its own exit handler runs after the check.
    const auto skR = P256PrivateKey::fromRaw(unhex(v["skRm"]));
    const auto skS = P256PrivateKey::fromRaw(unhex(v["skSm"]));
    // The values are decoded now, so the later check doesn't need the JSON again.
    const Bytes enc = unhex(v["enc"]);
    const Bytes info = unhex(v["info"]);
    const Bytes key = unhex(v["key"]);
    // Captures by reference are enough because this function never returns and exiting doesn't
    // unwind its stack.
    auto schedule = [&] { return hpke::keySchedule(hpke::authDecap(enc, skR, skS.publicKey()), info).key == key; };
    test::exitAndCheckAfterStaticsAreDestroyed(schedule, schedule);
}

TEST(HpkeKnownAnswer, HoldsInAnExitHandlerThatRunsWhileTheProcessEnds) {
    test::useFreshProcessesForDeathTests();
    // The call runs in a child process, so its exit doesn't end the test run; exit code 0 is how
    // it reports success.
    EXPECT_EXIT(exitAndCheckTheKeyScheduleAfterwards(loadVector()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelpo::crypto
