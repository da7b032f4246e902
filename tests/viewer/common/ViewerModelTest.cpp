/*
 * Tests the viewer's model against a loopback relay, an account service for tests and real files
 * in a temporary folder. Callbacks and the presence loop go through a manual executor, so they
 * advance only while a test pumps it, and the tests count relay logins and account requests to see
 * what the model did. Each test saves its hosts before it makes the model and later reads the same
 * file to compare it with the model's list. A derived fixture adds an invitation relay and a host,
 * for pairing from start to end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "core/connection/Protocol.hpp"
#include "core/platform/Bytes.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/InviteHost.hpp"
#include "support/AccountService.hpp"
#include "support/InviteRelay.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/PresenceAnswers.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/common/ViewerModel.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;
using namespace std::chrono_literals;
using State = ViewerPresence::State;

namespace {

// The tag fills both the fingerprint and the key, so a test can name a host as Bytes(32, tag), and
// hosts with different tags differ in both.
KnownHost knownHost(std::string name, uint8_t tag, const RelayEndpoint& relay) {
    KnownHost host;
    host.name = std::move(name);
    host.relay = relay;
    host.hostFingerprint = Bytes(32, tag);
    host.hostAgreementKey = Bytes(65, tag);
    host.paired = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1);
    return host;
}

/// Makes every write past a few bytes fail (EFBIG) while it lives: a save that fails even for root.
class WritesFail {
public:
    WritesFail() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with EFBIG, which the code under test can report.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        small.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~WritesFail() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Comes after the limit is restored, so no write can meet the small limit while the signal
        // is deadly again.
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

class ViewerModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay = LoopbackRelay::start();
        answerPresenceFrom(*relay, mutex, answers);
    }

    // The default period of 10 seconds is far longer than the spans in which tests check that
    // nothing more happens, so a second pass does not disturb them.
    std::shared_ptr<ViewerModel> makeModel(std::chrono::milliseconds period = 10s) {
        ViewerModel::Options options;
        options.supportDirectory = folder / "Viewer";
        options.hostFolder = folder / "Host";
        options.deviceName = "Laptop";
        options.main = main.executor();
        options.presencePeriod = period;
        options.presenceLimits.relay.open = 5s;
        options.presenceLimits.relay.challenge = 5s;
        options.presenceLimits.answer = 2s;
        options.accountEndpoint = service.endpoint();
        return ViewerModel::make(options);
    }

    /// Signs the model's account in (which ends with one refresh of the account's computers).
    void signIn(ViewerModel& model) {
        bool sent = false;
        model.account()->sendCode("me@example.com", [&] { sent = true; });
        // A failing ASSERT leaves only this helper, and the calling test goes on. The code can be
        // fetched from the service only after the callback says it was sent.
        ASSERT_TRUE(main.pumpUntil([&] { return sent; }));
        bool verified = false;
        model.account()->verify(*service.code("me@example.com"), [&] { verified = true; });
        ASSERT_TRUE(main.pumpUntil([&] { return verified; }));
        ASSERT_EQ(model.account()->signIn(), AccountModel::SignIn::signedIn("me@example.com"));
        // Taken after the sign-in's own refresh, so that accountRefreshes starts at 0 for the
        // test.
        accountRefreshBase = service.count("GET", "computers");
    }

    /// Account refreshes since the sign-in.
    size_t accountRefreshes() const { return service.count("GET", "computers") - accountRefreshBase; }

    size_t presenceQueries() const {
        size_t count = 0;
        // Counts logins in the presence role, one for each query to the relay, whether or not it
        // was answered. The comparison adds 1 or 0.
        for (const auto& login : relay->logins()) count += login.role == static_cast<uint8_t>(RelayRole::presence);
        return count;
    }

    /// Pumps for a while and reports whether `what` ever held (for things that must not happen).
    template <class Predicate>
    bool happensWithin(Predicate what, std::chrono::milliseconds time) {
        // Returns early only when the predicate holds, so a passing check takes the whole time
        // given.
        return main.pumpUntil(what, time);
    }

    AccountService service;
    size_t accountRefreshBase = 0;
    TempFolder folder;
    // The same path the model uses, so tests can prepare the list and check what was saved without
    // asking the model. Built from folder, which has to come first.
    JSONListFile<KnownHost> file{folder / "Viewer" / "hosts.json"};
    ManualExecutor main;
    std::unique_ptr<LoopbackRelay> relay;
    // Handed to the relay together with answers. A test that changes the map while the presence
    // loop runs has to hold it.
    std::mutex mutex;
    std::map<Bytes, uint8_t> answers;
};

}  // namespace

TEST_F(ViewerModelTest, PresenceLoopAsksTheRelayThenRefreshesTheAccountEveryPeriod) {
    file.save({knownHost("Online", 1, relay->endpoint()), knownHost("Revoked", 2, relay->endpoint()),
               knownHost("Offline", 3, relay->endpoint())});
    // The answer 1 becomes online, 2 becomes notPaired and 0 becomes offline, as the states below
    // show.
    answers = {{Bytes(32, 1), 1}, {Bytes(32, 2), 2}, {Bytes(32, 3), 0}};
    auto model = makeModel(30ms);
    signIn(*model);
    // Signing in refreshes the account's computers but does not ask for presence.
    EXPECT_FALSE(model->presenceChecked());

    model->startPresence();
    ASSERT_TRUE(main.pumpUntil([&] { return model->presenceChecked(); }));
    EXPECT_EQ(model->states(), (std::map<Bytes, State>{{Bytes(32, 1), State::online},
                                                        {Bytes(32, 2), State::notPaired},
                                                        {Bytes(32, 3), State::offline}}));
    EXPECT_EQ(model->online(), std::set<Bytes>{Bytes(32, 1)});
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() >= 1; }));

    // Later passes replace the states whole.
    {
        std::lock_guard lock(mutex);
        answers = {{Bytes(32, 3), 1}};
    }
    ASSERT_TRUE(main.pumpUntil([&] { return model->online() == std::set<Bytes>{Bytes(32, 3)}; }));
    // Host 1 has no answer any more and counts as offline; its earlier online state is not carried
    // over.
    EXPECT_EQ(model->states().at(Bytes(32, 1)), State::offline);
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() >= 2; }));  // after the presence step of the pass

    model->stopPresence();
    main.pump();
    // A query may already be under way when the loop stops, so one more login is tolerated below.
    // The 300 ms cover ten periods of 30 ms, in which a loop still running would log in more often
    // than that.
    size_t queries = presenceQueries();
    EXPECT_FALSE(happensWithin([&] { return presenceQueries() > queries + 1; }, 300ms));
}

TEST_F(ViewerModelTest, OneLoopAtATimeAndReopeningStartsAPassAtOnce) {
    file.save({knownHost("Studio", 1, relay->endpoint())});
    auto model = makeModel(10s);
    signIn(*model);
    model->startPresence();
    model->startPresence();
    // The account refresh ends a pass, so one refresh means one whole pass. A second loop from the
    // second start would soon add another.
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() == 1; }));
    EXPECT_FALSE(happensWithin([&] { return accountRefreshes() > 1; }, 200ms));
    EXPECT_EQ(presenceQueries(), 1u);

    // Closing and showing the window within the period: the new loop's first pass runs at once.
    model->stopPresence();
    EXPECT_FALSE(model->presenceRunning());
    model->startPresence();
    // The limit of 3 seconds is well below the period of 10, so a loop that first waited out the
    // old period would fail here.
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() == 2; }, 3s));
    EXPECT_EQ(presenceQueries(), 2u);
}

TEST_F(ViewerModelTest, WithoutHostsTheLoopStillRefreshesTheAccount) {
    auto model = makeModel(20ms);
    signIn(*model);
    model->startPresence();
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() >= 3; }));
    // With no hosts there is nothing to ask the relay, so presence never counts as checked,
    // although three passes have run.
    EXPECT_FALSE(model->presenceChecked());
    EXPECT_EQ(presenceQueries(), 0u);
}

TEST_F(ViewerModelTest, TheAccountModelIsMadeOnceAndSeesTheFileAndThisComputer) {
    std::filesystem::create_directories(folder / "Host");
    writeFile(folder / "Host" / "fingerprint", bytesOf(hex(Bytes(32, 0xAA))));
    file.save({knownHost("Self", 0xAA, relay->endpoint()), knownHost("Studio", 1, relay->endpoint())});
    service.addComputer("me@example.com", "Self", Bytes(32, 0xAA));
    service.addComputer("me@example.com", "Studio", Bytes(32, 1));
    service.addComputer("me@example.com", "Attic", Bytes(32, 3));
    auto model = makeModel(10s);
    auto account = model->account();
    EXPECT_EQ(model->account(), account);
    EXPECT_EQ(account->ownFingerprint(), Bytes(32, 0xAA));

    signIn(*model);
    // Of the three computers on the account, Self is this computer and Studio is already in the
    // hosts file, which leaves Attic.
    auto unpaired = account->unpairedComputers();
    ASSERT_EQ(unpaired.size(), 1u);
    EXPECT_EQ(unpaired[0].name, "Attic");
    // The loop's passes use the same account model.
    model->startPresence();
    ASSERT_TRUE(main.pumpUntil([&] { return accountRefreshes() == 1; }));
    EXPECT_EQ(model->account(), account);
    // Signed in with this device's identity.
    auto devices = service.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].signingKey, model->identity()->signingPublicKey());
    EXPECT_EQ(devices[0].name, "Laptop");
}

TEST_F(ViewerModelTest, DestroyingTheModelEndsAQueryItWaitsFor) {
    auto silent = LoopbackRelay::start();
    silent->onRole(RelayRole::presence, LoopbackRelay::quiet());
    file.save({knownHost("Studio", 1, silent->endpoint())});
    ViewerModel::Options options;
    options.supportDirectory = folder / "Viewer";
    options.hostFolder = folder / "Host";
    options.main = main.executor();
    // So long that a destructor waiting for the answer would clearly break the bound of one minute
    // below.
    options.presenceLimits.answer = std::chrono::minutes(5);
    auto model = ViewerModel::make(options);
    bool done = false;
    model->refreshPresence([&] { done = true; });
    // Makes sure the query has reached the relay before the model goes; otherwise there would be
    // nothing to interrupt.
    ASSERT_TRUE(silent->waitForLogins(1, 5s));
    auto started = std::chrono::steady_clock::now();
    model.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);  // not the query's five minutes
    // Runs whatever was still queued for the main thread after the model is gone. The callback of
    // the abandoned query must not be among it.
    main.pump();
    EXPECT_FALSE(done);
}

TEST_F(ViewerModelTest, OwnHostIsHiddenButKeptInTheFile) {
    std::filesystem::create_directories(folder / "Host");
    // Sixty-four hex digits A are the 32 bytes 0xAA, the fingerprint of the entry named Self.
    writeFile(folder / "Host" / "fingerprint", bytesOf(std::string(64, 'A') + "\n"));  // upper case, line break
    writeFile(folder / "Host" / "config.json", bytesOf(R"({"name": "This box", "port": 1})"));
    file.save({knownHost("Self", 0xAA, relay->endpoint()), knownHost("Studio", 1, relay->endpoint()),
               knownHost("Den", 2, relay->endpoint())});
    auto model = makeModel();
    EXPECT_EQ(model->ownHostFingerprint(), Bytes(32, 0xAA));
    EXPECT_EQ(model->ownHostName(), "This box");
    ASSERT_EQ(model->hosts().size(), 2u);
    EXPECT_EQ(model->hosts()[0].name, "Studio");
    EXPECT_EQ(model->host(Bytes(32, 0xAA)), std::nullopt);

    model->forget(model->hosts()[0]);
    EXPECT_EQ(model->hosts().size(), 1u);
    // The hidden entry survives the save, so forget has to work on the full list and not on the
    // one shown. Saving the visible hosts would drop Self.
    auto stored = file.load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, "Self");
    EXPECT_EQ(stored[1].name, "Den");
}

TEST_F(ViewerModelTest, OwnHostFileRules) {
    std::filesystem::create_directories(folder / "Host");
    writeFile(folder / "Host" / "config.json", bytesOf(R"({"name": "Box"})"));
    EXPECT_EQ(readOwnHostFingerprint(folder / "Host"), std::nullopt);
    EXPECT_EQ(readOwnHostName(folder / "Host"), std::nullopt);  // no fingerprint file

    writeFile(folder / "Host" / "fingerprint", bytesOf(""));
    // An empty file gives an empty fingerprint, which differs from no file at all: the name can be
    // read here but not above.
    EXPECT_EQ(readOwnHostFingerprint(folder / "Host"), Bytes{});
    EXPECT_EQ(readOwnHostName(folder / "Host"), "Box");
    // Three hex digits do not make whole bytes, so this is no fingerprint.
    writeFile(folder / "Host" / "fingerprint", bytesOf("abc"));
    EXPECT_EQ(readOwnHostFingerprint(folder / "Host"), std::nullopt);
    writeFile(folder / "Host" / "fingerprint", bytesOf("ab"));
    // In turn: not an object, a name that is no string, JSON that breaks off, and an object
    // without a name.
    for (const char* config : {"[1]", R"({"name": 3})", "{", R"({"other": "x"})"}) {
        writeFile(folder / "Host" / "config.json", bytesOf(config));
        EXPECT_EQ(readOwnHostName(folder / "Host"), std::nullopt) << config;
    }
    // An empty fingerprint hides nothing.
    file.save({knownHost("Studio", 1, relay->endpoint())});
    writeFile(folder / "Host" / "fingerprint", bytesOf(""));
    EXPECT_EQ(makeModel()->hosts().size(), 1u);
}

TEST_F(ViewerModelTest, ForgetRemovesEveryEntryOfTheHost) {
    auto studio = knownHost("Studio", 1, relay->endpoint());
    // Studio is in the list twice, and one call has to remove both entries.
    file.save({studio, knownHost("Den", 2, relay->endpoint()), studio});
    auto model = makeModel();
    int changes = 0;
    model->observe([&] { ++changes; });
    model->forget(studio);
    EXPECT_EQ(file.load(), KnownHost::List{knownHost("Den", 2, relay->endpoint())});
    EXPECT_EQ(model->hosts(), file.load());
    // Two entries went, but observers hear of it once.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(model->hostsSaveError(), std::nullopt);
}

TEST_F(ViewerModelTest, FailedSavesAreReportedAndTheListStaysWhatTheFileHolds) {
    auto studio = knownHost("Studio", 1, relay->endpoint());
    // Added by email with the PIN not yet confirmed: this is what makes needsFirstPINWarning true.
    studio.addedByEmail = true;
    file.save({studio, knownHost("Den", 2, relay->endpoint())});
    auto model = makeModel();
    const auto before = file.load();
    {
        // The limit applies to the whole process, so it lives just for this call and does not
        // touch later writes, such as the test's own output.
        WritesFail fail;
        model->forget(studio);
    }
    ASSERT_TRUE(model->hostsSaveError().has_value());
    EXPECT_TRUE(model->hostsSaveError()->starts_with("The list of computers could not be saved: "));
    EXPECT_EQ(model->hosts(), before);
    EXPECT_EQ(file.load(), before);

    // Cleared so that the next check can only see an error from the next save.
    model->clearHostsSaveError();
    {
        WritesFail fail;
        model->confirmEmailPIN(studio.hostFingerprint);
    }
    EXPECT_TRUE(model->hostsSaveError().has_value());
    // The confirmation must not stick in memory when it did not reach the file, or the warning
    // would be back after a restart without notice.
    EXPECT_TRUE(model->hosts()[0].needsFirstPINWarning());
    EXPECT_EQ(file.load(), before);

    // The same holds for a host the account flows add.
    model->clearHostsSaveError();
    {
        WritesFail fail;
        // Reported back to the account flow, which then shows a failure.
        EXPECT_EQ(model->addAccountHost(knownHost("New", 3, relay->endpoint())), model->hostsSaveError());
    }
    EXPECT_TRUE(model->hostsSaveError().has_value());
    EXPECT_EQ(model->hosts(), before);
    // A host that could not be saved must not start a presence query, unlike one that was added.
    EXPECT_FALSE(happensWithin([&] { return presenceQueries() > 0; }, 100ms));

    // Once the file can be written again, the same operations go through, and the error goes.
    model->confirmEmailPIN(studio.hostFingerprint);
    EXPECT_FALSE(model->hostsSaveError().has_value());
    EXPECT_EQ(file.load()[0].emailPINConfirmed, true);
    EXPECT_FALSE(model->hosts()[0].needsFirstPINWarning());
}

TEST_F(ViewerModelTest, ConfirmEmailPINWritesOnlyWhenTheWarningIsDue) {
    auto plain = knownHost("Plain", 1, relay->endpoint());
    auto confirmed = knownHost("Confirmed", 2, relay->endpoint());
    confirmed.addedByEmail = true;
    confirmed.emailPINConfirmed = true;
    file.save({plain, confirmed});
    auto model = makeModel();
    auto inode = [&] {
        struct stat info {};
        ::stat(file.url().c_str(), &info);
        return info.st_ino;
    };
    auto before = inode();  // every save puts a new file in place
    // Host 1 was not added by email, host 2 is confirmed already, and no host has the tag 9, so
    // none of the three calls has anything to save.
    for (const Bytes& fingerprint : {Bytes(32, 1), Bytes(32, 2), Bytes(32, 9)}) model->confirmEmailPIN(fingerprint);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(file.load(), (KnownHost::List{plain, confirmed}));
}

TEST_F(ViewerModelTest, AccountHostsJoinTheListAndRefreshPresence) {
    auto studio = knownHost("Studio", 1, relay->endpoint());
    file.save({studio});
    auto model = makeModel();

    EXPECT_EQ(model->addAccountHost(knownHost("Den", 2, relay->endpoint())), std::nullopt);
    // A new host goes to the front, which puts Studio at index 1 in the checks below.
    EXPECT_EQ(model->hosts()[0].name, "Den");
    EXPECT_EQ(file.load().size(), 2u);
    ASSERT_TRUE(main.pumpUntil([&] { return presenceQueries() == 1 && model->presenceChecked(); }));

    // Known with the same key: unchanged, and presence is still refreshed.
    auto renamed = studio;
    renamed.name = "Studio again";
    // A known host counts as success, although the new name is ignored.
    EXPECT_EQ(model->addAccountHost(renamed), std::nullopt);
    EXPECT_EQ(file.load().size(), 2u);
    EXPECT_EQ(file.load()[1].name, "Studio");
    ASSERT_TRUE(main.pumpUntil([&] { return presenceQueries() == 2; }));

    // Known with another key: nothing at all.
    auto forged = studio;
    // Same fingerprint, different agreement key. Accepting it would replace the key the stored
    // pairing relies on, so the call has to return an error and leave the file alone.
    forged.hostAgreementKey = Bytes(65, 0x77);
    EXPECT_TRUE(model->addAccountHost(forged).has_value());
    EXPECT_EQ(file.load().size(), 2u);
    EXPECT_EQ(file.load()[1], studio);
    EXPECT_FALSE(happensWithin([&] { return presenceQueries() > 2; }, 200ms));
}

TEST_F(ViewerModelTest, IdentityIsRetriedUntilItLoadsThenCached) {
    std::filesystem::create_directories(folder / "Viewer");
    writeFile(folder / "Viewer" / "identity.json", bytesOf("not json"));
    auto model = makeModel();
    EXPECT_ANY_THROW(model->identity());
    // The second throw shows that the failure did not replace the broken file with a new identity.
    // Only removing the file makes way for one.
    EXPECT_ANY_THROW(model->identity());
    std::filesystem::remove(folder / "Viewer" / "identity.json");
    auto loaded = model->identity();
    // With the file gone, only a cached identity can be equal below; making another would also
    // bring the file back.
    std::filesystem::remove(folder / "Viewer" / "identity.json");
    EXPECT_EQ(model->identity(), loaded);
    EXPECT_FALSE(std::filesystem::exists(folder / "Viewer" / "identity.json"));
}

TEST_F(ViewerModelTest, SessionsRegistry) {
    auto model = makeModel();
    model->setSession(Bytes(32, 1), ViewerPresence::Session::active());
    model->setSession(Bytes(32, 1), ViewerPresence::Session::paused("Tablet"));
    EXPECT_EQ(model->sessions().at(Bytes(32, 1)), ViewerPresence::Session::paused("Tablet"));
    // Passing no session removes the entry; it does not leave an empty one behind.
    model->setSession(Bytes(32, 1), std::nullopt);
    EXPECT_TRUE(model->sessions().empty());
}

namespace {

class ViewerModelPairingTest : public ViewerModelTest {
protected:
    void SetUp() override {
        // Must run first: it starts the relay that the invitations and the host need.
        ViewerModelTest::SetUp();
        invites = InviteRelay::install(*relay, RelayFeatures::invitations);
        host = InviteHost::start(relay->endpoint(), {});
        // Lets the relay report this host as online once it is paired.
        answers[host->identity().fingerprint()] = 1;
    }
    void TearDown() override {
        // The host goes first, as it was started on the relay's endpoint.
        host.reset();
        relay.reset();
    }
    PairingLink invite() {
        // Captured by value below, so the first invitation waits for one announcement and the
        // second for two. Waiting for just one each time would let a later link out before the
        // relay knows it.
        size_t count = ++announcements;
        return host->invite([&, count](auto timeout) {
            return invites->waitForAnnouncements(host->identity().fingerprint(), count, timeout);
        });
    }

    std::shared_ptr<InviteRelay> invites;
    std::unique_ptr<InviteHost> host;
    size_t announcements = 0;
};

}  // namespace

TEST_F(ViewerModelPairingTest, PairingPublishesTheHostAndStaysBusyUntilPresenceIsKnown) {
    auto model = makeModel();
    bool sawHostWhilePairing = false;
    // The state between saving the host and learning its presence is over when the callback runs,
    // so an observer has to catch it on the way.
    model->observe([&] {
        if (!model->hosts().empty() && model->isPairing() && !model->presenceChecked()) sawHostWhilePairing = true;
    });
    std::optional<bool> result;
    model->pair(invite().url(), [&](bool paired) { result = paired; });
    // Holds before the executor is pumped, so the busy state starts within the call itself.
    EXPECT_TRUE(model->isPairing());
    ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_TRUE(sawHostWhilePairing);
    EXPECT_FALSE(model->isPairing());
    EXPECT_EQ(model->pairingError(), std::nullopt);
    ASSERT_EQ(model->hosts().size(), 1u);
    EXPECT_EQ(model->hosts()[0].name, "Studio");
    EXPECT_TRUE(model->presenceChecked());
    EXPECT_EQ(model->online(), std::set<Bytes>{host->identity().fingerprint()});
    // The viewer may finish before the host has recorded its decision, so the list of viewers is
    // read only after this wait.
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    EXPECT_EQ(host->viewers().at(0).name, "Laptop");
}

TEST_F(ViewerModelPairingTest, APairingsSaveClearsAnEarlierSaveError) {
    const KnownHost den = knownHost("Den", 2, relay->endpoint());
    file.save({den, knownHost("Attic", 3, relay->endpoint())});
    auto model = makeModel();
    {
        WritesFail fail;
        model->forget(den);
    }
    ASSERT_TRUE(model->hostsSaveError().has_value());
    std::optional<bool> result;
    model->pair(invite().url(), [&](bool paired) { result = paired; });
    ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    // The failed forget left Den in place, so the two saved hosts and the new one make three.
    EXPECT_EQ(model->hosts().size(), 3u);
    EXPECT_EQ(model->hostsSaveError(), std::nullopt);
}

TEST_F(ViewerModelPairingTest, FailedPairingSetsTheErrorAndKeepsTheHosts) {
    auto model = makeModel();
    struct Case {
        std::string link;
        std::string error;
    };
    PairingLink unknownCode = invite();
    // The link stays well formed and only its code is unknown, so the refusal comes from the
    // pairing exchange. The other link already fails when it is parsed.
    unknownCode.code = Bytes(16, 0x55);
    const Case cases[] = {{"kelpo://nothing", "invalid pairing link"}, {unknownCode.url(), "rejected: no such invitation"}};
    for (const auto& c : cases) {
        std::optional<bool> result;
        model->pair(c.link, [&](bool paired) { result = paired; });
        ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result);
        EXPECT_EQ(model->pairingError(), c.error);
        EXPECT_FALSE(model->isPairing());
        EXPECT_TRUE(model->hosts().empty());
    }
}

TEST_F(ViewerModelPairingTest, ReceivedLinksWaitForConfirmation) {
    auto model = makeModel();
    model->receivedLink("kelpo://pair?broken");
    EXPECT_EQ(model->linkError(), "invalid pairing link");
    EXPECT_EQ(model->pendingLink(), std::nullopt);

    PairingLink link = invite();
    model->receivedLink(link.url());
    EXPECT_EQ(model->pendingLink(), link);
    EXPECT_EQ(model->linkError(), "invalid pairing link");  // left for the views to clear

    // A link whose host is known under another key conflicts.
    auto known = KnownHost::fromLink(link);
    known.hostAgreementKey = Bytes(65, 9);
    // Saved after the model was made and without telling it, so the conflict shows only if
    // receivedLink looks at the file again.
    file.save({known});
    model->clearLinkError();
    model->receivedLink(link.url());
    EXPECT_TRUE(model->linkError().has_value());
    // The conflict is reported, but the link still waits for the user's decision.
    EXPECT_EQ(model->pendingLink(), link);
    // Takes the conflicting entry away again, so that the pairing below can succeed.
    std::filesystem::remove(file.url());

    bool done = false;
    model->pairPendingLink([&] { done = true; });
    // The link is taken when pairing starts, not when it ends, so a second call could not use it
    // again.
    EXPECT_EQ(model->pendingLink(), std::nullopt);
    ASSERT_TRUE(main.pumpUntil([&] { return done; }));
    ASSERT_EQ(model->hosts().size(), 1u);

    // The same link again fails (its code is used up), and the failure lands in linkError too.
    model->clearLinkError();
    model->receivedLink(link.url());
    done = false;
    model->pairPendingLink([&] { done = true; });
    ASSERT_TRUE(main.pumpUntil([&] { return done; }));
    EXPECT_EQ(model->linkError(), model->pairingError());
    EXPECT_TRUE(model->linkError().has_value());

    // Nothing pending: nothing happens.
    model->clearLinkError();
    done = false;
    model->pairPendingLink([&] { done = true; });
    // The callback has run without any pumping, so a caller that waits for it does not hang when
    // no link is pending.
    EXPECT_TRUE(done);
    EXPECT_EQ(model->linkError(), std::nullopt);
}
