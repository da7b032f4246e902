/*
 * Drives AccountModel through sign-in, refresh, pairing lookups, push tokens and access requests
 * against a local account service whose state and answers each test can set. The model does its
 * network work away from the test thread, and its callbacks arrive when a test pumps the executor.
 * Tests therefore start an operation, pump until its callback has run, and then compare the
 * model's state with what the service received. Outcomes that have no callback are polled for with
 * a deadline. The setup callbacks read fixture members when called, so a test can change
 * identityFails or hosts after the model exists.
 */
#include <future>

#include <gtest/gtest.h>

#include "AccountTestSupport.hpp"
#include "core/account/AccountModel.hpp"
#include "support/AccountService.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace kelpo {
namespace {

using test::AccountService;
using Answer = AccountService::Answer;
using SignIn = AccountModel::SignIn;

// The computers in the lookup test carry other names than "Desk", so a lookup that finds one must
// have matched on the fingerprint. Name and agreement key are filler.
KnownHost knownHost(const Bytes& fingerprint) {
    KnownHost host;
    host.name = "Desk";
    host.hostFingerprint = fingerprint;
    host.hostAgreementKey = Bytes(65, 4);
    return host;
}

class AccountModelTest : public ::testing::Test {
protected:
    // Models made here share the folder, service, executor and change counter. The callbacks
    // capture the fixture, so a model must not outlive it. The stored session is picked up when
    // the model is made, so a test that needs one writes the file first.
    std::shared_ptr<AccountModel> makeModel() {
        AccountModel::Setup setup;
        setup.directory = folder.path();
        setup.deviceName = "Desk";
        setup.platform = "linux";
        setup.identity = [this] {
            // The text of this exception is what the tests later expect to find in error() and in
            // the failed access request.
            if (identityFails) throw std::runtime_error("no identity here");
            return identity;
        };
        setup.knownHosts = [this] { return hosts; };
        setup.addHost = [this](const KnownHost& host) -> std::optional<std::string> {
            hosts.insert(hosts.begin(), host);
            return std::nullopt;
        };
        setup.main = executor.executor();
        setup.endpoint = service.endpoint();
        setup.printLine = [this](const std::string& line) { lines.push_back(line); };
        auto made = AccountModel::make(std::move(setup));
        made->observe([this] { ++changes; });
        return made;
    }

    /// Runs one model operation to its end.
    template <class Operation>
    void run(Operation operation) {
        // Operations that are ignored must still call back, or the wait below runs into its limit.
        // A failed ASSERT leaves only this helper and not the calling test.
        bool finished = false;
        operation([&] { finished = true; });
        ASSERT_TRUE(executor.pumpUntil([&] { return finished; }));
    }

    // The two steps have to run in this order, because the service has a code to hand out only
    // after sendCode has finished. Verifying ends with a refresh, so this helper already accounts
    // for one GET of the computers.
    void signIn(const std::string& email = "me@example.com") {
        run([&](auto done) { model->sendCode(email, done); });
        run([&](auto done) { model->verify(*service.code(email), done); });
        ASSERT_EQ(model->signIn(), SignIn::signedIn(email));
    }

    AccountService service;
    test::TempFolder folder;
    test::ManualExecutor executor;
    std::shared_ptr<const DeviceIdentity> identity = test::makeIdentity();
    bool identityFails = false;
    std::vector<KnownHost> hosts;
    int changes = 0;
    std::vector<std::string> lines;
    // Stays the last member: makeModel uses the ones above, which must be constructed first.
    // Destruction runs in reverse, so the model stops its work before the service, executor and
    // lists its callbacks touch are gone.
    std::shared_ptr<AccountModel> model = makeModel();
};

TEST_F(AccountModelTest, SignsInWithAnEmailedCodeAndOut) {
    // Registered before the sign-in so that the refresh at its end has something to find.
    service.addComputer("me@example.com", "Office", Bytes(32, 0xAB));
    EXPECT_EQ(model->signIn(), SignIn::signedOut());

    bool sent = false;
    // The address goes in with outer spaces, capitals and a line break. Both the model's state and
    // the request body must hold the trimmed, lower-case form.
    model->sendCode("  Me@Example.COM\n", [&] { sent = true; });
    // Nothing has been pumped yet, so busy must already be set when sendCode returns.
    EXPECT_TRUE(model->busy());
    ASSERT_TRUE(executor.pumpUntil([&] { return sent; }));
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->signIn(), SignIn::codeSent("me@example.com"));
    EXPECT_EQ(service.received().back().json(), (nlohmann::json{{"email", "me@example.com"}}));

    std::string code = *service.code("me@example.com");
    bool verified = false;
    // Splits the code as people type it, so 123456 is entered as "123 456" and must still be
    // accepted.
    model->verify(code.substr(0, 3) + " " + code.substr(3), [&] { verified = true; });
    ASSERT_TRUE(executor.pumpUntil([&] { return verified; }));
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->signIn(), SignIn::signedIn("me@example.com"));
    ASSERT_EQ(model->computers().size(), 1u);  // verify ends with a refresh
    EXPECT_EQ(model->computers()[0].name, "Office");
    // The file holds the session token, so only its owner may read or write it.
    EXPECT_EQ(test::modeOf(folder / "account.json"), 0600u);
    EXPECT_EQ(service.count("POST", "push-token"), 0u);  // no push token on this platform
    EXPECT_GT(changes, 0);

    // Signing out has to clear four places: the state, the computer list, the session file and the
    // device entry on the service.
    run([&](auto done) { model->signOut(done); });
    EXPECT_EQ(model->signIn(), SignIn::signedOut());
    EXPECT_TRUE(model->computers().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "account.json"));
    EXPECT_TRUE(service.devices().empty());
}

TEST_F(AccountModelTest, StartsFromTheStoredSessionWithoutNetwork) {
    test::storeSession(folder.path(), {"stored@example.com", "t1"});
    // The fixture's own model was made before the file existed and stays signed out, so a second
    // one is needed to read it.
    auto stored = makeModel();
    EXPECT_EQ(stored->signIn(), SignIn::signedIn("stored@example.com"));
    EXPECT_TRUE(stored->computers().empty());
    executor.pump();
    EXPECT_TRUE(service.received().empty());

    // This is the fixture's signed-out model, not the stored one. Its callback still runs although
    // no request is made.
    run([&](auto done) { model->refresh(done); });  // no session: nothing is fetched
    EXPECT_TRUE(service.received().empty());
}

TEST_F(AccountModelTest, FailedStepsKeepTheStateAndShowTheText) {
    run([&](auto done) { model->verify("123456", done); });  // no code sent: ignored
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->signIn(), SignIn::signedOut());
    EXPECT_TRUE(service.received().empty());

    // The scripted answer serves one request, so the second sendCode below gets the service's
    // normal answer and clears the error.
    service.script("POST", "sign-in/start", Answer::error(429, "Slow down."));
    run([&](auto done) { model->sendCode("me@example.com", done); });
    EXPECT_EQ(model->error(), "Slow down.");
    EXPECT_EQ(model->signIn(), SignIn::signedOut());

    run([&](auto done) { model->sendCode("me@example.com", done); });
    EXPECT_FALSE(model->error());
    // Picks a guess that is surely wrong: "000000", or "111111" should the real code happen to be
    // "000000".
    run([&](auto done) { model->verify("000000" == *service.code("me@example.com") ? "111111" : "000000", done); });
    EXPECT_EQ(model->error(), "Wrong code. (2 attempts left)");
    EXPECT_EQ(model->signIn(), SignIn::codeSent("me@example.com"));
    EXPECT_FALSE(model->busy());

    // The identity is fetched before anything is sent. Its failure therefore leaves the request
    // count unchanged, and the correct code is not spent.
    identityFails = true;
    size_t sentBefore = service.received().size();
    run([&](auto done) { model->verify(*service.code("me@example.com"), done); });
    EXPECT_EQ(model->error(), "no identity here");
    EXPECT_EQ(service.received().size(), sentBefore);

    // Takes effect at once, without pumping, and drops both the pending code and the error text.
    model->cancelSignIn();
    EXPECT_EQ(model->signIn(), SignIn::signedOut());
    EXPECT_FALSE(model->error());
}

TEST_F(AccountModelTest, RefreshSignsOutOnlyForARefusedToken) {
    service.addComputer("me@example.com", "Office", Bytes(32, 0xAB));
    signIn();
    ASSERT_EQ(model->computers().size(), 1u);

    // A server error says nothing about the token, so the session and the last known list stay,
    // and no error is shown.
    service.script("GET", "computers", Answer::error(500, "busy"));
    run([&](auto done) { model->refresh(done); });
    EXPECT_EQ(model->computers().size(), 1u);
    EXPECT_EQ(model->signIn(), SignIn::signedIn("me@example.com"));
    EXPECT_FALSE(model->error());

    // From here the service refuses the token. That answer ends the session locally and removes
    // its file.
    service.revoke(service.devices()[0].token);
    run([&](auto done) { model->refresh(done); });
    EXPECT_EQ(model->signIn(), SignIn::signedOut());
    EXPECT_TRUE(model->computers().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "account.json"));
}

TEST_F(AccountModelTest, UnpairedComputersAndLookup) {
    Bytes known(32, 0x11), own(32, 0x22), other(32, 0x33), upper(32, 0xAB);
    hosts = {knownHost(known), knownHost(upper)};
    // One fingerprint has an odd number of digits and the other is not hex. They are written
    // straight into the state because addComputer takes bytes. Both stay in the computer list but
    // are not offered for pairing.
    for (const char* fingerprint : {"abc", "zz"}) service.withState([&](AccountService::State& state) {
        state.computers["me@example.com"].push_back({{"name", "Bad"}, {"fingerprint", fingerprint}, {"online", true}});
    });
    service.addComputer("me@example.com", "Known", known);
    service.addComputer("me@example.com", "Own", own);
    service.addComputer("me@example.com", "Other", other);
    service.withState([&](AccountService::State& state) {
        // The same 32 bytes as `upper`, written in capitals, so matching must not depend on letter
        // case.
        state.computers["me@example.com"].push_back({{"name", "Upper"}, {"fingerprint", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"}, {"online", false}});
    });
    signIn();
    ASSERT_EQ(model->computers().size(), 6u);

    auto names = [](const std::vector<AccountComputer>& computers) {
        std::vector<std::string> out;
        for (const auto& c : computers) out.push_back(c.name);
        return out;
    };
    // Of the six, two have unreadable fingerprints and two belong to known hosts. The computer
    // itself is still listed until its own fingerprint is set.
    EXPECT_EQ(names(model->unpairedComputers()), (std::vector<std::string>{"Own", "Other"}));
    model->setOwnFingerprint(own);
    EXPECT_EQ(names(model->unpairedComputers()), (std::vector<std::string>{"Other"}));

    EXPECT_EQ(model->computer(knownHost(known))->name, "Known");
    EXPECT_EQ(model->computer(knownHost(upper))->name, "Upper");
    // If the odd "abc" were padded to the bytes AB C0, this host would wrongly match it.
    EXPECT_FALSE(model->computer(knownHost(Bytes{0xAB, 0xC0})));
    EXPECT_FALSE(model->computer(knownHost(Bytes(32, 0x44))));
    EXPECT_EQ(hex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(hex(Bytes{}), "");
}

TEST_F(AccountModelTest, PushTokenGoesOutOnlyWhenSignedIn) {
    model->setPushToken(AccountModel::PushToken{Bytes{0xDE, 0xAD}, true});
    executor.pump();
    EXPECT_TRUE(service.received().empty());

    signIn();  // the sign-in sends the token it holds
    // Sending the token has no callback to wait for, so the test watches the service instead.
    ASSERT_TRUE(test::eventually([&] { return service.count("POST", "push-token") == 1; }));
    auto sent = service.withState([](AccountService::State& state) { return state.pushTokens.begin()->second; });
    EXPECT_EQ(sent, (nlohmann::json{{"token", "dead"}, {"sandbox", true}}));

    model->setPushToken(std::nullopt);
    model->setPushToken(AccountModel::PushToken{Bytes{0x01}, false});
    ASSERT_TRUE(test::eventually([&] { return service.count("POST", "push-token") == 2; }));
}

TEST_F(AccountModelTest, AnIdentityFailureEndsTheAccessRequestInFailed) {
    signIn();
    identityFails = true;
    model->requestAccess(AccountComputer("Office", hex(Bytes(32, 7)), true));
    // Checked before any pumping: the failure must be in place when requestAccess returns.
    EXPECT_EQ(model->outgoing(), AccountModel::Outgoing{outgoing::Failed{"no identity here"}});
    EXPECT_EQ(lines, (std::vector<std::string>{"access request failed: no identity here"}));
    executor.pump();
    EXPECT_EQ(service.count("POST", "access-requests"), 0u);
}

// The session may be gone by the time the service has emailed the code.
TEST_F(AccountModelTest, AnEmailCodeWithoutASessionNamesYourEmail) {
    signIn();
    std::promise<void> hold;
    Answer held = Answer::json(200, {{"id", "e1"}});
    // The service receives the request but keeps its answer back until the promise is set.
    held.release = hold.get_future().share();
    service.script("POST", "email-approvals", held);
    model->sendEmailCode(AccountComputer("Office", hex(Bytes(32, 7)), true, true));
    // Waits until the request is under way. Otherwise the sign-out could come first and the case
    // of a session lost in between would not arise.
    ASSERT_TRUE(test::eventually([&] { return service.count("POST", "email-approvals") == 1; }));
    run([&](auto done) { model->signOut(done); });
    hold.set_value();
    ASSERT_TRUE(executor.pumpUntil([&] { return !model->busy(); }));
    // The address came from the session, which is gone, so the general wording takes its place.
    EXPECT_EQ(model->outgoing(), AccountModel::Outgoing{(outgoing::EmailCode{"Office", "your email"})});
}

TEST_F(AccountModelTest, ReleasingTheModelCancelsItsWork) {
    signIn();
    Answer slow = Answer::json(200, {{"computers", nlohmann::json::array()}});
    // Far longer than the five seconds allowed below, so a release that waited for the answer
    // would fail the test.
    slow.delay = std::chrono::seconds(30);
    service.script("GET", "computers", slow);
    bool finished = false;
    model->refresh([&] { finished = true; });
    // The first GET came from signIn. The second shows that the refresh has reached the service
    // before the model is released.
    ASSERT_TRUE(test::eventually([&] { return service.count("GET", "computers") == 2; }));
    auto started = std::chrono::steady_clock::now();
    model.reset();  // stops and joins the worker mid-request
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Delivers whatever was still queued, to show that a released model's callback does not run
    // late.
    executor.pump();
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace kelpo
