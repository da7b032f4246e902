/*
 * Checks how DeviceIdentity creates, stores and reloads its signing and agreement keys in
 * identity.json. Each test works in a temporary folder and compares the loaded object with the
 * file's text, or writes the file by hand first. The common rule is that a file already present is
 * either loaded as it stands or reported as an error, and stays unchanged in both cases. The last
 * test starts several threads on an empty folder, where they must end with one shared identity.
 */
#include "core/connection/Identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include "core/platform/SecureFile.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

// value() throws when the file is absent, so a missing file fails the test instead of reading as
// empty text.
std::string readText(const fs::path& path) {
    return stringOf(SecureFile::readIfPresent(path).value());
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// function returns.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Base64 of a key made of one repeated byte. 32 bytes of the default 7 form a valid P-256 private
// key: not zero and below the curve order.
std::string scalar(size_t length, uint8_t value = 7) { return base64(Bytes(length, value)); }

TEST(DeviceIdentity, CreatesAPrivateFileOnceAndLoadsTheSameKeys) {
    test::TempFolder temp;
    const fs::path folder = temp / "Kelpo" / "Viewer";
    auto first = DeviceIdentity::loadOrCreate(folder);
    const fs::path file = folder / "identity.json";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    // The parent folder was created on the way, and it must be as private as the last one.
    EXPECT_EQ(modeOf(temp / "Kelpo"), 0700u);
    EXPECT_FALSE(first->usesSecureEnclave());

    const std::string text = readText(file);
    auto again = DeviceIdentity::loadOrCreate(folder);
    EXPECT_EQ(readText(file), text);  // loading writes nothing
    EXPECT_EQ(again->signingPublicKey(), first->signingPublicKey());
    EXPECT_EQ(again->agreementPublicKey(), first->agreementPublicKey());
    EXPECT_EQ(again->fingerprint(), first->fingerprint());
    EXPECT_NE(first->signingPublicKey(), first->agreementPublicKey());
}

// Whoever writes this file must keep the member order, which is why the text is parsed with
// ordered_json. The plain json type sorts its keys and would hide a change.
TEST(DeviceIdentity, StoresCompactJsonOfKindSigningAgreementInThatOrder) {
    test::TempFolder temp;
    auto identity = DeviceIdentity::loadOrCreate(temp.path());
    const std::string text = readText(temp / "identity.json");
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    const auto json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    auto it = json.begin();
    EXPECT_EQ(it.key(), "kind");
    EXPECT_EQ(*it, "software");
    EXPECT_EQ((++it).key(), "signing");
    EXPECT_EQ((++it).key(), "agreement");
    // The members hold raw private scalars. Deriving the public keys from them shows that each is
    // stored under its own name and not swapped.
    const Bytes signing = fromBase64(json["signing"].get<std::string>()).value();
    const Bytes agreement = fromBase64(json["agreement"].get<std::string>()).value();
    EXPECT_EQ(crypto::P256PrivateKey::fromRaw(signing).publicKey(), identity->signingPublicKey());
    EXPECT_EQ(crypto::P256PrivateKey::fromRaw(agreement).publicKey(), identity->agreementPublicKey());
}

TEST(DeviceIdentity, FingerprintIsSha256OfThe65ByteSigningKeyAndSignaturesVerify) {
    test::TempFolder temp;
    auto identity = DeviceIdentity::loadOrCreate(temp.path());
    ASSERT_EQ(identity->signingPublicKey().size(), 65u);
    EXPECT_EQ(identity->signingPublicKey()[0], 0x04);
    EXPECT_EQ(identity->fingerprint(), crypto::sha256(identity->signingPublicKey()));
    const Bytes signature = identity->sign(bytesOf("challenge"));
    // A DER signature over P-256 has at most 72 bytes: two integers of up to 33 bytes with 2 bytes
    // of header each, and 2 more for the sequence.
    EXPECT_LE(signature.size(), 72u);
    EXPECT_TRUE(crypto::ecdsaP256Verify(identity->signingPublicKey(), signature, bytesOf("challenge")));
    // The identity's other key must not verify the signature, which shows that the two keys have
    // separate roles.
    EXPECT_FALSE(crypto::ecdsaP256Verify(identity->agreementPublicKey(), signature, bytesOf("challenge")));
}

// The recipient is given the viewer's public agreement key and opens the message only if the
// sender used the matching private key. The info bytes must also be equal on both sides.
TEST(DeviceIdentity, HpkeSenderIsAuthenticatedByTheAgreementKey) {
    test::TempFolder temp;
    auto viewer = DeviceIdentity::loadOrCreate(temp / "viewer");
    auto host = DeviceIdentity::loadOrCreate(temp / "host");
    auto sender = viewer->hpkeSender(host->agreementPublicKey(), bytesOf("info"));
    crypto::HpkeRecipient recipient(sender.encapsulatedKey(), bytesOf("info"), host->agreementKey(),
                                    viewer->agreementPublicKey());
    EXPECT_EQ(recipient.open(sender.seal(bytesOf("hello"))), bytesOf("hello"));
}

TEST(DeviceIdentity, UnusableFilesFailAndStayUntouched) {
    const std::string good = scalar(32);
    // Each text spoils one thing in an otherwise usable file. Scalars must have exactly 32 bytes
    // and lie between 1 and the curve order minus 1, so zero and 32 bytes of 0xff both fail. The
    // raw strings stop right after an opening quote so that the base64 text can be put in between.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "identity"},
        {"array", "[]"},
        {"member missing", R"({"kind":"software","signing":")" + good + "\"}"},
        {"kind missing", R"({"signing":")" + good + R"(","agreement":")" + good + "\"}"},
        {"not base64", R"({"kind":"software","signing":"@@@@","agreement":")" + good + "\"}"},
        {"not text", R"({"kind":"software","signing":5,"agreement":")" + good + "\"}"},
        {"31 bytes", R"({"kind":"software","signing":")" + scalar(31) + R"(","agreement":")" + good + "\"}"},
        {"33 bytes", R"({"kind":"software","signing":")" + scalar(33) + R"(","agreement":")" + good + "\"}"},
        {"zero scalar", R"({"kind":"software","signing":")" + good + R"(","agreement":")" + scalar(32, 0) + "\"}"},
        {"scalar above the order", R"({"kind":"software","signing":")" + scalar(32, 0xff) + R"(","agreement":")" +
                                       good + "\"}"},
        {"Enclave read as software, blobs too long", R"({"kind":"Enclave","signing":")" + scalar(64) +
                                                         R"(","agreement":")" + scalar(64) + "\"}"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps one file from influencing the next.
        test::TempFolder temp;
        const fs::path file = temp / "identity.json";
        writeText(file, c.text);
        EXPECT_THROW(DeviceIdentity::loadOrCreate(temp.path()), IdentityError) << c.what;
        // Replacing a damaged file with new keys would silently change the device's identity, so
        // the text must survive the failed load.
        EXPECT_EQ(readText(file), c.text) << c.what;
    }
}

TEST(DeviceIdentity, EnclaveFileFailsWithAClearErrorAndOtherKindsReadAsSoftware) {
    test::TempFolder temp;
    // The common tail of both files, without the opening brace and the kind. The two scalars
    // differ, so mixing up the members would show.
    const std::string members = R"("signing":")" + scalar(32, 1) + R"(","agreement":")" + scalar(32, 2) + "\"}";
    writeText(temp / "identity.json", R"({"kind":"enclave",)" + members);
    try {
        DeviceIdentity::loadOrCreate(temp.path());
        FAIL() << "an enclave identity loaded";
    } catch (const IdentityError& e) {
        EXPECT_NE(std::string(e.what()).find("Secure Enclave"), std::string::npos);
    }
    // The kind is compared with its exact case, so the capital E makes this a software identity.
    // The unknown member is ignored.
    writeText(temp / "identity.json", R"({"kind":"Enclave","extra":1,)" + members);
    auto identity = DeviceIdentity::loadOrCreate(temp.path());
    EXPECT_EQ(identity->signingPublicKey(), crypto::P256PrivateKey::fromRaw(Bytes(32, 1)).publicKey());
    EXPECT_EQ(identity->agreementPublicKey(), crypto::P256PrivateKey::fromRaw(Bytes(32, 2)).publicKey());
}

TEST(DeviceIdentity, UnreadableFileIsReportedNeverReplacedByNewKeys) {
    test::TempFolder temp;
    // A folder exists at the path but cannot be read as a file. That must surface as a filesystem
    // error and not be taken for a first start.
    fs::create_directory(temp / "identity.json");  // a folder in its place
    EXPECT_THROW(DeviceIdentity::loadOrCreate(temp.path()), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(temp / "identity.json"));
    EXPECT_TRUE(fs::is_empty(temp / "identity.json"));
}

TEST(DeviceIdentity, ConcurrentFirstStartsAllEndWithTheKeysOnDisk) {
    // Several rounds give the threads more chances to overlap in different ways.
    for (int round = 0; round < 5; ++round) {
        test::TempFolder temp;
        constexpr int count = 6;
        // Holds the threads until the last one arrives, so they load at nearly the same moment.
        std::latch start(count);
        std::vector<std::shared_ptr<const DeviceIdentity>> results(count);
        {
            // The jthreads join at the end of this block, so the results are complete before they
            // are read. Each thread writes its own slot, so no lock is needed.
            std::vector<std::jthread> threads;
            for (int i = 0; i < count; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    results[static_cast<size_t>(i)] = DeviceIdentity::loadOrCreate(temp.path());
                });
            }
        }
        // Loaded after the race as the reference. A thread that lost must return the keys in the
        // file and not the ones it may have generated itself.
        auto onDisk = DeviceIdentity::loadOrCreate(temp.path());
        for (const auto& r : results) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->fingerprint(), onDisk->fingerprint());
            EXPECT_EQ(r->agreementPublicKey(), onDisk->agreementPublicKey());
        }
    }
}

}  // namespace
}  // namespace kelpo
