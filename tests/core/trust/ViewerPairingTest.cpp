/*
 * Runs a viewer's pairing end to end on loopback, with a relay, invitation handling on it, a host
 * that issues links, and a JSON file of known hosts. A pairing parses the link, compares it with
 * the stored hosts, logs in to the relay, waits for the result and then saves the host. The
 * fixture's tests follow that path and break it at different steps, checking what the caller gets
 * and what the file and the host hold afterwards. The other tests call the login payload, conflict
 * and account-host functions directly, without a network.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/connection/Errors.hpp"
#include "core/connection/PairingProof.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "support/InviteHost.hpp"
#include "support/InviteRelay.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/TestFiles.hpp"

using namespace kelpo;
using namespace kelpo::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<DeviceIdentity> newIdentity() {
    return std::make_shared<DeviceIdentity>(crypto::P256PrivateKey::generate(), crypto::P256PrivateKey::generate());
}

using test::modeOf;

// The pairing date is fixed, so two entries built from the same arguments compare equal.
KnownHost knownHost(std::string name, Bytes fingerprint, Bytes key, RelayEndpoint relay) {
    KnownHost h;
    h.name = std::move(name);
    h.relay = std::move(relay);
    h.hostFingerprint = std::move(fingerprint);
    h.hostAgreementKey = std::move(key);
    h.paired = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1);
    return h;
}

class ViewerPairingTest : public ::testing::Test {
protected:
    // Test name and process id keep parallel runs apart. Leftovers of an earlier run are removed
    // here, and the folder itself is not created at this point.
    static std::filesystem::path makeDir() {
        auto path = std::filesystem::temp_directory_path() /
                    ("kelpo-pairing-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        return path;
    }

    // The order matters: the invitation handling is installed on a running relay, and the host
    // needs the relay's endpoint to start. The file begins with one unrelated host, so a test can
    // tell an untouched list from an emptied or rewritten one.
    void SetUp() override {
        relay = LoopbackRelay::start();
        invites = InviteRelay::install(*relay, RelayFeatures::invitations | RelayFeatures::emailApproval);
        host = InviteHost::start(relay->endpoint(), {});
        other = knownHost("Other", Bytes(32, 7), Bytes(65, 7), relay->endpoint());
        hosts.save({other});
    }
    void TearDown() override {
        // The host is connected to the relay, so it goes first, and the files go last.
        host.reset();
        relay.reset();
        std::filesystem::remove_all(dir);
    }

    // Returns a link once the relay has seen the host announce it. The relay's count for this
    // host's fingerprint grows with each invitation, so the second call waits for two
    // announcements; waiting for one would succeed at once on the earlier one.
    PairingLink invite() {
        size_t count = ++announcements;
        return host->invite(
            [&, count](auto timeout) { return invites->waitForAnnouncements(host->identity().fingerprint(), count, timeout); });
    }

    /// Runs a pairing that must fail and returns its error.
    DVError failingPair(const std::string& link) {
        try {
            ViewerPairing::pair(link, "Laptop", *viewer, hosts);
        } catch (const DVError& error) {
            return error;
        }
        // ADD_FAILURE records the failure and carries on, so the function still has to return some
        // error.
        ADD_FAILURE() << "pairing succeeded";
        return DVError::closed();
    }

    // Compares the whole list and also the file mode, which must stay readable and writable by the
    // owner alone.
    void expectFileUnchanged() {
        EXPECT_EQ(hosts.load(), KnownHost::List{other});
        EXPECT_EQ(modeOf(hosts.url()), 0600u);
    }

    // Declared before hosts, whose initializer builds its path from dir; members are initialized
    // in the order of declaration.
    std::filesystem::path dir = makeDir();
    JSONListFile<KnownHost> hosts{dir / "Viewer" / "hosts.json"};
    std::unique_ptr<LoopbackRelay> relay;
    std::shared_ptr<InviteRelay> invites;
    std::unique_ptr<InviteHost> host;
    std::shared_ptr<DeviceIdentity> viewer = newIdentity();
    KnownHost other;
    size_t announcements = 0;
};

}  // namespace

TEST_F(ViewerPairingTest, AcceptedPairingStoresTheHostFirstAndTheHostListsTheViewer) {
    PairingLink link = invite();
    ASSERT_EQ(invites->announced(host->identity().fingerprint()).size(), 1u);

    // Both inputs are deliberately untidy. Whitespace around the link is ignored, and the device
    // name is trimmed and loses its tab without a space in its place, so the host lists
    // "Officelaptop".
    KnownHost paired = ViewerPairing::pair("  " + link.url() + "\n", " Office\tlaptop ", *viewer, hosts);

    EXPECT_EQ(paired.name, "Studio");
    EXPECT_EQ(paired.hostFingerprint, host->identity().fingerprint());
    EXPECT_EQ(paired.hostAgreementKey, host->identity().agreementPublicKey());
    EXPECT_EQ(paired.relay, relay->endpoint());
    auto stored = hosts.load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].hostFingerprint, paired.hostFingerprint);
    EXPECT_EQ(stored[1], other);
    EXPECT_EQ(modeOf(hosts.url()), 0600u);

    // The host's record may lag behind the viewer's result, so wait for it. An ASSERT is needed
    // because decisions()[0] would be out of range without a first entry.
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    EXPECT_EQ(host->decisions()[0].kind, InviteDecision::Kind::accept);
    EXPECT_TRUE(host->invitations().empty());
    auto viewers = host->viewers();
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0].name, "Officelaptop");
    EXPECT_EQ(viewers[0].signingFingerprint, viewer->fingerprint());
    EXPECT_EQ(viewers[0].agreementKey, viewer->agreementPublicKey());
    EXPECT_TRUE(viewers[0].mustTypePIN());
    EXPECT_EQ(host->outcomes(), std::vector<PairOutcome>{PairOutcome::recorded()});

    // The same link again: the code is used up, so the host refuses it.
    EXPECT_EQ(failingPair(link.url()).detail(), "the host refused the pairing (expired or already used code?)");
    ASSERT_TRUE(host->waitForDecisions(2, 5s));
    EXPECT_EQ(host->decisions()[1], InviteDecision::refuse("no open invitation with this code"));
    EXPECT_EQ(host->viewers().size(), 1u);
    EXPECT_EQ(hosts.load().size(), 2u);
}

TEST_F(ViewerPairingTest, PairingAgainReplacesTheKnownEntryOfThatHost) {
    PairingLink first = invite();
    ViewerPairing::pair(first.url(), "Laptop", *viewer, hosts);
    auto stale = hosts.load();
    // The list is now Studio, Other, Studio, with both Studio entries marked as added by email.
    // Pairing again must remove both and put one new entry in front, leaving Studio renamed,
    // Other.
    stale[0].addedByEmail = true;
    stale.push_back(stale[0]);  // a second entry of the same fingerprint
    hosts.save(stale);

    PairingLink second = invite();
    second.hostName = "Studio renamed";
    ViewerPairing::pair(second.url(), "Laptop", *viewer, hosts);
    auto stored = hosts.load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, "Studio renamed");
    // The old entry is replaced as a whole and not merged, so its email mark does not survive.
    EXPECT_EQ(stored[0].addedByEmail, std::nullopt);
    EXPECT_EQ(stored[1], other);
}

TEST_F(ViewerPairingTest, RefusedPairingLeavesTheFileAlone) {
    host.reset();
    // A host without a connection PIN gets the request and refuses it, but the invitation is spent
    // all the same.
    host = InviteHost::start(relay->endpoint(), {.name = "Studio", .pinSet = false});
    // Announcements are counted per host fingerprint, so the number to wait for starts again with
    // the replacement host.
    announcements = 0;
    PairingLink link = invite();
    DVError error = failingPair(link.url());
    EXPECT_EQ(error.kind(), DVError::Kind::rejected);
    EXPECT_STREQ(error.what(), "rejected: the host refused the pairing (expired or already used code?)");
    expectFileUnchanged();
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    // The consumed invitation is taken from the decision itself, so this line checks the kind and
    // the reason. The reason stays with the host; the viewer sees the general text above.
    EXPECT_EQ(host->decisions()[0], InviteDecision::refuseConsumed(*host->decisions()[0].consumed(), "no connection PIN is set"));
    EXPECT_TRUE(host->invitations().empty());
    EXPECT_TRUE(host->viewers().empty());
}

TEST_F(ViewerPairingTest, RelayErrorUnexpectedMessageAndClosedConnectionFailThePairing) {
    PairingLink link = invite();
    // Here the relay itself turns the login down, and its text reaches the caller unchanged. A
    // used code, by contrast, is refused by the host.
    link.code = Bytes(16, 0x55);  // a code the host never announced
    DVError relayError = failingPair(link.url());
    EXPECT_EQ(relayError.kind(), DVError::Kind::rejected);
    EXPECT_STREQ(relayError.what(), "rejected: no such invitation");
    expectFileUnchanged();

    // From here the relay's answer to a pairing viewer is scripted. A valid message of the wrong
    // type must end the pairing as unexpected, with its number in the text.
    relay->onRole(RelayRole::pairViewer, LoopbackRelay::reply({Frame{RelayMessage::authOK, {}}}));
    DVError unexpected = failingPair(link.url());
    EXPECT_EQ(unexpected.kind(), DVError::Kind::unexpected);
    EXPECT_STREQ(unexpected.what(), "unexpected message 102");
    expectFileUnchanged();

    relay->onRole(RelayRole::pairViewer, LoopbackRelay::close());
    EXPECT_EQ(failingPair(link.url()).kind(), DVError::Kind::closed);
    expectFileUnchanged();
}

TEST_F(ViewerPairingTest, PairResultByteDecides) {
    PairingLink link = invite();
    struct Case {
        Bytes payload;
        bool accepted;
    };
    // The first byte decides: 1 accepts whatever follows, while 0, 2 or an empty payload refuses.
    // The accepting case has to come last, because it adds a host to the file and the unchanged
    // check would fail after it.
    const Case cases[] = {{{}, false}, {{0}, false}, {{2}, false}, {{1, 0, 9}, true}};
    for (const auto& c : cases) {
        relay->onRole(RelayRole::pairViewer, LoopbackRelay::reply({Frame{RelayMessage::pairResult, c.payload}}));
        if (c.accepted) {
            EXPECT_EQ(ViewerPairing::pair(link.url(), "Laptop", *viewer, hosts).name, "Studio");
            EXPECT_EQ(hosts.load().size(), 2u);
        } else {
            EXPECT_EQ(failingPair(link.url()).kind(), DVError::Kind::rejected);
            expectFileUnchanged();
        }
    }
}

TEST_F(ViewerPairingTest, ConflictingLinkIsRefusedBeforeConnecting) {
    PairingLink link = invite();
    // Same fingerprint as the link but another agreement key, which makes a conflict. The control
    // character and the trailing space must be gone when the name is shown in the error.
    hosts.save({knownHost("Old\x01 name ", link.hostFingerprint, Bytes(65, 9), link.relay)});
    // Taken before the attempt, so an equal count afterwards shows that the viewer never logged
    // in.
    size_t logins = relay->logins().size();
    DVError error = failingPair(link.url());
    EXPECT_STREQ(error.what(),
                 "rejected: this link claims to be Old name but with different keys or relay: forget that computer first if "
                 "this is intended");
    EXPECT_EQ(relay->logins().size(), logins);

    EXPECT_EQ(failingPair("kelpo://pair?r=x").kind(), DVError::Kind::badPairingLink);
}

TEST_F(ViewerPairingTest, DamagedHostFileIsKeptAsideAndReplacedByTheNewHost) {
    PairingLink link = invite();
    // Overwrites the list with JSON that cannot be parsed. The pairing must still succeed with a
    // list of just the new host, while the unreadable content is kept under another name beside
    // it.
    std::ofstream(hosts.url()) << "[{\"name\": broken";
    ViewerPairing::pair(link.url(), "Laptop", *viewer, hosts);
    auto stored = hosts.load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Studio");
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(hosts.url().parent_path()))
        if (e.path().filename().string().starts_with("hosts.json.damaged-")) ++aside;
    EXPECT_EQ(aside, 1u);
}

TEST_F(ViewerPairingTest, FailedSaveAfterTheHostAcceptedIsThrown) {
    PairingLink link = invite();
    // A list whose folder is a plain file: it reads as empty, and saving it fails.
    std::ofstream(dir / "blocked") << "x";
    JSONListFile<KnownHost> blocked(dir / "blocked" / "hosts.json");
    EXPECT_THROW(ViewerPairing::pair(link.url(), "Laptop", *viewer, blocked), std::filesystem::filesystem_error);
    // Saving comes after the host's answer, so the host has accepted this viewer although the
    // viewer stored nothing. The exception is how the caller learns of that.
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    EXPECT_EQ(host->decisions()[0].kind, InviteDecision::Kind::accept);
    EXPECT_TRUE(blocked.load().empty());
    expectFileUnchanged();
}

// Checks the login payload byte by byte: 32 bytes of host fingerprint, 32 of relay token, 65 of
// the viewer's agreement key, then from offset 129 the sealed proof. The host's identity opens the
// proof and must find the name, the code and the viewer's signing key.
TEST(ViewerPairingExtra, CarriesFingerprintTokenAgreementKeyAndAProofTheHostOpens) {
    auto viewer = newIdentity();
    auto hostIdentity = newIdentity();
    PairingLink link{RelayEndpoint("127.0.0.1", 443, base64(Bytes(32, 1))), hostIdentity->fingerprint(),
                     hostIdentity->agreementPublicKey(), Bytes(16, 3), "Studio"};
    struct Case {
        std::string name;
        size_t size;
        std::string opened;
    };
    // The size is 291 plus the length of the cleaned name. "A" gives 292, a blank name becomes
    // "viewer" and gives 297, and 70 letters are cut to 64 and give 355.
    const Case cases[] = {
        {"A", 292, "A"},
        {"  \t", 297, "viewer"},
        {std::string(70, 'x'), 355, std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        Bytes extra = ViewerPairing::loginExtra(link, c.name, *viewer);
        // An ASSERT, because the slices below rely on this length.
        ASSERT_EQ(extra.size(), c.size);
        EXPECT_EQ(Bytes(extra.begin(), extra.begin() + 32), link.hostFingerprint);
        EXPECT_EQ(Bytes(extra.begin() + 32, extra.begin() + 64), PairingProof::relayToken(link.code));
        EXPECT_EQ(Bytes(extra.begin() + 64, extra.begin() + 129), viewer->agreementPublicKey());
        auto opened = PairingProof::open(ByteView(extra).subspan(129), viewer->agreementPublicKey(), *hostIdentity,
                                         hostIdentity->fingerprint());
        EXPECT_EQ(opened.name, c.opened);
        EXPECT_EQ(opened.code, link.code);
        EXPECT_EQ(opened.signingKey, viewer->signingPublicKey());
    }
    // This key has the length and the leading byte of an uncompressed P-256 point, so a check of
    // the form alone would let it through.
    link.hostAgreementKey = Bytes(65, 4);
    EXPECT_ANY_THROW(ViewerPairing::loginExtra(link, "A", *viewer));
}

TEST(ViewerPairingChecks, ConflictNeedsSameKeyAndRelayOfTheFirstEntry) {
    RelayEndpoint relay("relay.example", 443, base64(Bytes(32, 1)));
    PairingLink link{relay, Bytes(32, 1), Bytes(65, 1), Bytes(16, 1), "New name"};
    auto same = knownHost("Old name", link.hostFingerprint, link.hostAgreementKey, relay);
    EXPECT_NO_THROW(ViewerPairing::checkNotConflicting(link, {same}));
    EXPECT_NO_THROW(ViewerPairing::checkNotConflicting(link, {}));

    // Four copies of the matching entry, each differing in one value: agreement key, port, pin and
    // relay host. Each difference alone is enough for a conflict.
    auto variants = std::vector<KnownHost>(4, same);
    variants[0].hostAgreementKey = Bytes(65, 2);
    variants[1].relay.port = 8443;
    variants[2].relay.pin = base64(Bytes(32, 2));
    variants[3].relay.host = "other.example";
    for (const auto& known : variants) EXPECT_THROW(ViewerPairing::checkNotConflicting(link, {known}), DVError);
    // Only the first entry of the fingerprint counts.
    EXPECT_NO_THROW(ViewerPairing::checkNotConflicting(link, {same, variants[0]}));
    EXPECT_THROW(ViewerPairing::checkNotConflicting(link, {variants[0], same}), DVError);

    // Names are compared without regard to case and outer spaces, so "NEW NAME " matches "New
    // name" although its fingerprint differs.
    auto namesake = knownHost("NEW NAME ", Bytes(32, 5), Bytes(65, 5), relay);
    EXPECT_EQ(ViewerPairing::namesake(link, {same, namesake}), namesake);
}

TEST(ViewerPairingChecks, AccountHostIsAddedKeptOrRefused) {
    RelayEndpoint relay("relay.example", 443, "pin");
    auto a = knownHost("A", Bytes(32, 1), Bytes(65, 1), relay);
    auto b = knownHost("B\x1b[31m", Bytes(32, 2), Bytes(65, 2), relay);
    auto fresh = knownHost("C", Bytes(32, 3), Bytes(65, 3), relay);
    // An unknown fingerprint goes to the front and the other entries keep their order.
    EXPECT_EQ(ViewerPairing::addingAccountHost(fresh, {a, b}), (KnownHost::List{fresh, a, b}));

    // The fingerprint and key of b are known, so the list stays as it is: neither the new name nor
    // the new relay is taken over. In checkNotConflicting a different relay would be an error.
    auto renamed = knownHost("B2", Bytes(32, 2), Bytes(65, 2), RelayEndpoint("elsewhere", 1, "x"));
    EXPECT_EQ(ViewerPairing::addingAccountHost(renamed, {a, b}), (KnownHost::List{a, b}));

    auto rekeyed = renamed;
    rekeyed.hostAgreementKey = Bytes(65, 9);
    try {
        ViewerPairing::addingAccountHost(rekeyed, {a, b});
        ADD_FAILURE();
    } catch (const DVError& error) {
        // The message shows the stored name, not the one in the answer. The escape character is
        // dropped and the harmless rest, "[31m", remains.
        EXPECT_STREQ(error.what(),
                     "rejected: the account answered with different keys for B[31m: the request was stopped. Forget "
                     "that computer first if this is intended");
    }
}

TEST_F(ViewerPairingTest, StopEndsTheWaitForTheHost) {
    PairingLink link = invite();
    // The relay takes the login and sends nothing back, so pair() keeps waiting until it is
    // stopped.
    relay->onRole(RelayRole::pairViewer, LoopbackRelay::quiet());
    std::stop_source stop;
    std::promise<DVError::Kind> result;
    // Declared after stop and result, which the lambda uses by reference: the thread is joined on
    // destruction, before those two go away.
    std::jthread pairing([&] {
        try {
            ViewerPairing::pair(link.url(), "Laptop", *viewer, hosts, stop.get_token());
            // Stands for a pairing that returned normally, so the check for closed below fails in
            // that case.
            result.set_value(DVError::Kind::notPaired);
        } catch (const DVError& error) {
            result.set_value(error.kind());
        }
    });
    // Stopping before the viewer has logged in would test a different path, so wait until its
    // login has arrived.
    ASSERT_TRUE(relay->waitForLogins(2, 5s));  // the host's login, then the viewer's
    stop.request_stop();
    auto outcome = result.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), DVError::Kind::closed);
    expectFileUnchanged();
}
