/*
 * Exercises the account client over real connections to an in-process service: signing in and out,
 * reading answers, handling transport failures and keeping the session file in step. A sign-in
 * asks for an emailed code, sends it back with the device's keys and stores the returned token,
 * which later calls carry. Tests script single answers to provoke an error and then look at three
 * things: the exception, the session in memory and the file on disk. The rule they share is that a
 * stored session survives failures, except when the service refuses its current token. The last
 * test covers how the service's host setting is parsed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/account/AccountClient.hpp"
#include "AccountTestSupport.hpp"
#include "core/platform/Settings.hpp"
#include "core/platform/Socket.hpp"
#include "platform/BuildSettings.hpp"
#include "support/AccountService.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

using test::AccountService;
using Answer = AccountService::Answer;

// Gives each test its own service, data folder and identity. The client is initialised from the
// folder's path and the service's endpoint, so it must stay declared after both.
class AccountClientTest : public ::testing::Test {
protected:
    /// Signs `client` in through the double's emailed code.
    void signIn(const std::string& email = "me@example.com") {
        // The start call has to come first: it makes the service issue the code that the next line
        // reads.
        client.startSignIn(email);
        client.finishSignIn(email, *service.code(email), "Desk", "linux", *identity);
    }

    AccountService service;
    test::TempFolder folder;
    std::shared_ptr<const DeviceIdentity> identity = test::makeIdentity();
    AccountClient client{folder.path(), service.endpoint()};
};

TEST_F(AccountClientTest, SignsInListsComputersAndSignsOut) {
    service.addComputer("me@example.com", "Office", Bytes(32, 0xAB));
    client.startSignIn("me@example.com");
    std::string code = *service.code("me@example.com");
    // Splits the code the way a person might type it: 123456 becomes 12-3 456.
    std::string typed = code.substr(0, 2) + "-" + code.substr(2, 1) + " " + code.substr(3);
    // The separators must be dropped from the code, and the name loses its outer blanks and its
    // control character, leaving Desk.
    client.finishSignIn("me@example.com", typed, " \tDesk\x07 ", "linux", *identity);

    ASSERT_EQ(service.devices().size(), 1u);  // the double checked the device's signature over the six digits
    AccountService::Device device = service.devices()[0];
    EXPECT_EQ(device.name, "Desk");
    EXPECT_EQ(device.platform, "linux");
    EXPECT_EQ(device.signingKey, identity->signingPublicKey());
    EXPECT_EQ(device.agreementKey, identity->agreementPublicKey());
    EXPECT_EQ(client.session(), (AccountSession{"me@example.com", device.token}));
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(test::modeOf(client.file()), 0600u);
    // A second client on the same folder has to find the session on disk, as it would after a
    // restart.
    EXPECT_EQ(AccountClient(folder.path(), service.endpoint()).session(), client.session());

    EXPECT_EQ(client.computers(), (std::vector<AccountComputer>{AccountComputer("Office", hex(Bytes(32, 0xAB)), true)}));
    // Signing out removes the session in three places: in memory, on disk and at the service,
    // where the device disappears.
    client.signOut();
    EXPECT_FALSE(client.session());
    EXPECT_FALSE(std::filesystem::exists(client.file()));
    EXPECT_TRUE(service.devices().empty());

    for (const AccountService::Received& request : service.received()) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.accept, "application/json");
        EXPECT_EQ(request.contentType, request.method == "POST" ? "application/json" : "");
        // The two sign-in calls go out without a token; the calls that act for the signed-in
        // device carry it as a bearer token.
        bool withToken = request.path == "computers" || request.path == "sign-out";
        EXPECT_EQ(request.authorization, withToken ? "Bearer " + device.token : "");
    }
    // Index 1 is the finish call, after the start call at 0. It carries the bare digits, not the
    // code as typed.
    nlohmann::json finish = service.received()[1].json();
    EXPECT_EQ(finish["code"], code);
    EXPECT_EQ(finish["device"]["signing_key"], base64(identity->signingPublicKey()));
}

TEST_F(AccountClientTest, TokenCallWithoutSessionSendsNothing) {
    EXPECT_THROW(client.computers(), AccountError);
    try {
        client.request("r1");
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::Kind::notSignedIn);
    }
    // Signing out without a session is allowed and stays local.
    client.signOut();
    EXPECT_TRUE(service.received().empty());
}

TEST_F(AccountClientTest, AnswersAreReadByTheirRules) {
    enum class Call { start, finish, computers, request };
    // Server and notSignedIn are kinds of AccountError; decoding is an exception of the JSON
    // library. A 401 means notSignedIn only on a call that sent a token: during sign-in it is an
    // ordinary server error with its own text. A successful answer that can't be used is a server
    // error for finish, but a decoding error for the calls that read lists and requests.
    enum class Outcome { ok, server, notSignedIn, decoding };
    struct Case {
        const char* name;
        Call call;
        Answer answer;
        Outcome outcome;
        // Stays 0 when the HTTP status was a success but the content was unusable, and also for
        // notSignedIn, where the error carries no status.
        int status = 0;
        std::string message = {};
    };
    // Sent both as an error body and as a success body; neither may show up in a message to the
    // user.
    const std::string html = "<html><body>Bad gateway</body></html>";
    // The text of an error is the message member if it has something visible, otherwise error,
    // otherwise the host with the status. Blank and invisible characters alone count as no text,
    // while one visible character keeps the whole string unchanged. The attempts are appended only
    // to a text from the service: 1 gives (1 attempt left), 0 and 2 give the plural, and without a
    // text they are dropped. A token with a line break is refused because it would later be placed
    // in a request header, where the break would begin a new line.
    const Case cases[] = {
        {"HTML error page", Call::start, Answer(500, html, "text/html"), Outcome::server, 500, "127.0.0.1 answered 500"},
        {"empty error body", Call::start, Answer(503, ""), Outcome::server, 503, "127.0.0.1 answered 503"},
        {"error text", Call::start, Answer::error(429, "Slow down."), Outcome::server, 429, "Slow down."},
        {"message wins over error", Call::start, Answer::json(400, {{"message", "A"}, {"error", "B"}}), Outcome::server, 400, "A"},
        {"message not text", Call::start, Answer::json(400, {{"message", 5}, {"error", "B"}}), Outcome::server, 400, "B"},
        {"0 attempts", Call::finish, Answer::json(400, {{"error", "Wrong code."}, {"attempts_left", 0}}), Outcome::server, 400, "Wrong code. (0 attempts left)"},
        {"1 attempt", Call::finish, Answer::json(400, {{"error", "Wrong code."}, {"attempts_left", 1}}), Outcome::server, 400, "Wrong code. (1 attempt left)"},
        {"2 attempts", Call::finish, Answer::json(400, {{"error", "Wrong code."}, {"attempts_left", 2}}), Outcome::server, 400, "Wrong code. (2 attempts left)"},
        {"empty error", Call::finish, Answer(400, "{\"error\":\"\",\"\":\"\\r.\",\".o\":3}"), Outcome::server, 400, "127.0.0.1 answered 400"},
        {"blank message, error text", Call::start, Answer::json(400, {{"message", " \t\u2028"}, {"error", "B"}}), Outcome::server, 400, "B"},
        {"blank message and error", Call::finish, Answer::json(400, {{"message", "\r\n"}, {"error", "\u00a0"}, {"attempts_left", 2}}), Outcome::server, 400, "127.0.0.1 answered 400"},
        {"invisible message, error text", Call::start, Answer::json(400, {{"message", "\u200b\ufeff\u2060\u00ad"}, {"error", "B"}}), Outcome::server, 400, "B"},
        {"invisible message and error", Call::finish, Answer::json(400, {{"message", std::string("\0\x1b", 2)}, {"error", "\u3164"}, {"attempts_left", 2}}), Outcome::server, 400, "127.0.0.1 answered 400"},
        {"one visible character among invisible ones", Call::start, Answer::json(400, {{"message", "\u200b!\u00ad"}}), Outcome::server, 400, "\u200b!\u00ad"},
        {"attempts without a text", Call::finish, Answer::json(400, {{"attempts_left", 2}}), Outcome::server, 400, "127.0.0.1 answered 400"},
        {"401 without auth", Call::finish, Answer::error(401, "Expired code."), Outcome::server, 401, "Expired code."},
        {"token not text", Call::finish, Answer::json(200, {{"token", 5}}), Outcome::server, 0, "unexpected answer"},
        {"no token", Call::finish, Answer::json(200, {{"email", "me@example.com"}}), Outcome::server, 0, "unexpected answer"},
        {"token with a line break", Call::finish, Answer::json(200, {{"token", "a\r\nX-Evil: 1"}}), Outcome::server, 0, "unexpected answer"},
        {"empty body", Call::finish, Answer(200, ""), Outcome::server, 0, "unexpected answer"},
        {"HTML success", Call::finish, Answer(200, html, "text/html"), Outcome::server, 0, "unexpected answer"},
        {"token only", Call::finish, Answer::json(200, {{"token", "t2"}}), Outcome::ok},
        {"no computers member", Call::computers, Answer::json(200, nlohmann::json::object()), Outcome::ok},
        {"a member that is text", Call::computers, Answer::json(200, {{"computers", nlohmann::json::array()}, {"note", "x"}}), Outcome::decoding},
        {"member of the wrong type", Call::computers, Answer::json(200, {{"computers", {{{"name", "a"}, {"fingerprint", "00"}, {"online", "yes"}}}}}), Outcome::decoding},
        {"list, not object", Call::computers, Answer::json(200, nlohmann::json::array()), Outcome::decoding},
        {"empty success body", Call::computers, Answer(200, ""), Outcome::decoding},
        {"HTML instead of JSON", Call::computers, Answer(200, html, "text/html"), Outcome::decoding},
        {"401 with auth", Call::computers, Answer::error(401, "unauthorized"), Outcome::notSignedIn},
        {"403 with auth", Call::computers, Answer::error(403, "Forbidden."), Outcome::server, 403, "Forbidden."},
        {"request missing status", Call::request, Answer::json(200, {{"id", "r1"}, {"host_fingerprint", "ab"}, {"host_name", "D"}}), Outcome::decoding},
    };
    // Every case starts signed in with this token, so a lost or replaced session shows at the end,
    // even in the sign-in cases.
    const AccountSession stored{"me@example.com", "t1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder data;
        // Written before the client is created, so the client starts out with this session.
        test::storeSession(data.path(), stored);
        AccountClient account(data.path(), service.endpoint());
        const char* path = c.call == Call::start ? "sign-in/start" : c.call == Call::finish ? "sign-in/finish"
                         : c.call == Call::computers ? "computers" : "access-requests/r1";
        service.script(c.call == Call::computers || c.call == Call::request ? "GET" : "POST", path, c.answer);
        auto run = [&] {
            switch (c.call) {
            case Call::start: account.startSignIn("me@example.com"); break;
            case Call::finish: account.finishSignIn("me@example.com", "123456", "Desk", "linux", *identity); break;
            // The list is empty also when the answer has no computers member at all: that is read
            // as no computers, not as an error.
            case Call::computers: EXPECT_TRUE(account.computers().empty()); break;
            case Call::request: account.request("r1"); break;
            }
        };
        switch (c.outcome) {
        case Outcome::ok: EXPECT_NO_THROW(run()); break;
        case Outcome::decoding: EXPECT_THROW(run(), nlohmann::json::exception); break;
        case Outcome::server:
        case Outcome::notSignedIn:
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const AccountError& e) {
                EXPECT_EQ(e.kind(), c.outcome == Outcome::server ? AccountError::Kind::server : AccountError::Kind::notSignedIn);
                EXPECT_EQ(e.status(), c.status);
                if (c.outcome == Outcome::server) {
                    EXPECT_EQ(e.description(), c.message);
                }
            }
            break;
        }
        // Only a successful sign-in or a refused token changes the stored session.
        bool signedOut = c.outcome == Outcome::notSignedIn;
        // Replacing the session takes a finish call whose answer holds a usable token. A failed
        // finish leaves the earlier token t1 in place.
        bool replaced = c.call == Call::finish && c.outcome == Outcome::ok;
        EXPECT_EQ(std::filesystem::exists(account.file()), !signedOut);
        EXPECT_EQ(account.session().has_value(), !signedOut);
        if (!signedOut) {
            EXPECT_EQ(account.session()->token, replaced ? "t2" : "t1");
        }
        // The accepted answer held only a token, so the email can't have come from the service.
        if (replaced) {
            EXPECT_EQ(account.session()->email, "me@example.com");
        }
    }
}

TEST_F(AccountClientTest, TransportFailuresChangeNothing) {
    test::TempFolder otherFolder;
    // Issued for the same address as the service's own certificate, so the issuer is the one thing
    // that doesn't fit.
    std::filesystem::path otherCA = otherFolder / "other.pem";
    test::writeFile(otherCA, bytesOf(test::TestCertificate::generate("other", false, "IP:127.0.0.1").certificatePEM));
    // The service is destroyed when the lambda returns, which leaves a port number that was free a
    // moment ago and has no listener.
    uint16_t closedPort = [] {
        AccountService gone;
        return gone.port();
    }();

    struct Case {
        const char* name;
        AccountEndpoint endpoint;
        std::optional<Answer> answer;
        net::NetworkError::Kind kind;
    };
    AccountEndpoint refused = AccountEndpoint::forHost("127.0.0.1:" + std::to_string(closedPort));
    AccountEndpoint untrusted = service.endpoint();
    untrusted.caFile = otherCA;
    // Without a CA file the system's trust anchors decide, and they don't know the test
    // certificate.
    AccountEndpoint system = service.endpoint();
    system.caFile.reset();
    Answer slow = Answer::json(200, {{"computers", nlohmann::json::array()}});
    // Far beyond the 200 ms limit of its case, so the time limit fires well before the answer is
    // due.
    slow.delay = std::chrono::seconds(5);
    Answer dropped = Answer::json(200, {{"computers", nlohmann::json::array()}});
    dropped.drop = true;
    // The first three cases have no scripted answer because they fail while connecting, before a
    // request is sent. Only the time limit has its own kind; the others are reported as failed.
    const Case cases[] = {
        {"refused connection", refused, std::nullopt, net::NetworkError::Kind::failed},
        {"certificate of another issuer", untrusted, std::nullopt, net::NetworkError::Kind::failed},
        {"system trust anchors", system, std::nullopt, net::NetworkError::Kind::failed},
        {"time limit", service.endpoint(std::chrono::milliseconds(200)), slow, net::NetworkError::Kind::timedOut},
        {"dropped connection", service.endpoint(), dropped, net::NetworkError::Kind::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder data;
        test::storeSession(data.path(), {"me@example.com", "t1"});
        AccountClient account(data.path(), c.endpoint);
        if (c.answer) service.script("GET", "computers", *c.answer);
        try {
            account.computers();
            ADD_FAILURE() << "no error";
        } catch (const net::NetworkError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        // A network failure says nothing about the token, so the session must remain both in
        // memory and on disk.
        EXPECT_EQ(account.session(), (AccountSession{"me@example.com", "t1"}));
        EXPECT_TRUE(std::filesystem::exists(account.file()));
    }
}

TEST_F(AccountClientTest, RefusesAnswersOverOneMebibyte) {
    signIn();
    std::string prefix = R"({"computers":[]})";
    // The padding is JSON whitespace, so the body stays valid and only its size matters. The
    // prefix is 16 bytes long; with a limit of 1,048,576 bytes that leaves 1,048,560 spaces, and
    // the answer is still accepted at exactly the limit.
    Answer exact(200, prefix + std::string(AccountClient::maxAnswerBytes - prefix.size(), ' '));
    service.script("GET", "computers", exact);
    EXPECT_TRUE(client.computers().empty());

    // One byte more than the limit, with content that would otherwise parse.
    Answer over(200, prefix + std::string(AccountClient::maxAnswerBytes - prefix.size() + 1, ' '));
    service.script("GET", "computers", over);
    try {
        client.computers();
        ADD_FAILURE() << "no error";
    } catch (const net::NetworkError& e) {
        EXPECT_EQ(std::string(e.what()), "the answer is larger than 1 MiB and was refused");
    }
    // An answer that is too large is a transport error and doesn't sign the user out.
    EXPECT_TRUE(client.session());
}

TEST_F(AccountClientTest, LateRefusalOfAnOlderTokenKeepsTheNewerSession) {
    signIn();
    std::string older = client.session()->token;
    // Holds the refusal back until the test has signed in again.
    std::promise<void> release;
    Answer refused = Answer::error(401, "unauthorized");
    refused.release = release.get_future().share();
    service.script("GET", "computers", refused);

    auto pending = std::async(std::launch::async, [&] { return client.computers(); });
    // The call must have arrived with the older token before the next sign-in; otherwise it might
    // pick up the newer token and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return service.count("GET", "computers") == 1; }));
    signIn();  // a newer sign-in while the older token's call waits
    std::string newer = client.session()->token;
    ASSERT_NE(newer, older);
    release.set_value();

    // The waiting call still fails, but the refusal applies to the token it was sent with.
    // Clearing the session without comparing tokens would throw away the newer sign-in.
    EXPECT_THROW(pending.get(), AccountError);
    EXPECT_EQ(client.session()->token, newer);
    EXPECT_TRUE(std::filesystem::exists(client.file()));

    service.revoke(newer);  // a refusal of the current token still signs out
    EXPECT_THROW(client.computers(), AccountError);
    EXPECT_FALSE(client.session());
    EXPECT_FALSE(std::filesystem::exists(client.file()));
}

TEST_F(AccountClientTest, IdentifiersStayOneSegment) {
    signIn();
    // An identifier becomes one segment of the request path. Empty and dot segments and both kinds
    // of slash could make the path lead elsewhere, so they are refused on the device and the
    // service sees no call.
    for (const char* id : {"", ".", "..", "a/b", "../computers", "a\\b"}) {
        SCOPED_TRACE(id);
        size_t before = service.received().size();
        try {
            client.request(id);
            ADD_FAILURE() << "no error";
        } catch (const AccountError& e) {
            EXPECT_EQ(e.description(), "The account service sent an invalid request identifier.");
        }
        EXPECT_THROW(client.finish(id, true), AccountError);
        EXPECT_THROW(client.verifyEmailApproval(id, "123456"), AccountError);
        EXPECT_EQ(service.received().size(), before);
    }
    service.script("POST", "access-requests/a?b#c %2F é/finish", Answer{});
    client.finish("a?b#c %2F é", false);
    AccountService::Received sent = service.received().back();
    EXPECT_EQ(sent.path, "access-requests/a?b#c %2F é/finish");
    // Reserved characters are percent-encoded: ? becomes %3F, # becomes %23 and a space %20. The
    // percent sign itself becomes %25, so a literal %2F is sent as %252F and decodes back to %2F
    // rather than to a slash. The accented letter is encoded as its two UTF-8 bytes.
    EXPECT_EQ(sent.target, "/api/app/v1/access-requests/a%3Fb%23c%20%252F%20%C3%A9/finish");
    EXPECT_EQ(sent.json(), (nlohmann::json{{"approved", false}}));
}

TEST(AccountClientCode, OnlyASCIIDigitsCount) {
    EXPECT_EQ(AccountClient::digitsOf("12-3 456"), "123456");
    // The literal is split because a hex escape takes in all hex digits that follow, so the final
    // 3 would otherwise become part of it.
    EXPECT_EQ(AccountClient::digitsOf("\xEF\xBC\x91\xEF\xBC\x92" "3"), "3");  // fullwidth one and two dropped
    EXPECT_EQ(AccountClient::digitsOf("\xD9\xA3" "45"), "45");                // Arabic-Indic three dropped
    // The address is trimmed and lowercased and the code reduced to its digits, so differently
    // typed input gives the same message.
    EXPECT_EQ(stringOf(AccountClient::signInMessage("  Me@Example.COM\n", "123 456")),
              "KP1 sign-in\nme@example.com\n123456");
}

TEST_F(AccountClientTest, ReusesOneConnectionFromSeveralThreads) {
    signIn();
    for (int i = 0; i < 3; ++i) client.computers();
    // The sign-in and the three list calls follow one another, so a single kept connection serves
    // them all.
    EXPECT_EQ(service.connections(), 1u);

    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The account has no computers, so each correct answer is an empty list and adds one:
            // 4 threads times 5 calls make 20.
            for (int i = 0; i < 5; ++i) answered += client.computers().empty() ? 1 : 0;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, 20);
    // The connection from before plus at most one new one for each of the four threads.
    EXPECT_LE(service.connections(), 5u);
}

TEST_F(AccountClientTest, SignOutEndsSignedOutWhenTheServiceIsUnreachable) {
    signIn();
    AccountSession session = *client.session();
    test::TempFolder data;
    // A separate folder with a copy of the session keeps this client's sign-out away from the
    // files of the fixture's client.
    test::storeSession(data.path(), session);
    uint16_t closedPort = [] {
        AccountService gone;
        return gone.port();
    }();
    AccountClient unreachable(data.path(), AccountEndpoint::forHost("127.0.0.1:" + std::to_string(closedPort)));
    // The service can't be told, but this must neither throw nor leave the token behind on this
    // device.
    unreachable.signOut();
    EXPECT_FALSE(unreachable.session());
    EXPECT_FALSE(std::filesystem::exists(unreachable.file()));
}

TEST(AccountEndpoint, HostSetting) {
    EXPECT_EQ(AccountEndpoint::forHost("accounts.example.com").base, "https://accounts.example.com/api/app/v1/");
    EXPECT_EQ(AccountEndpoint::forHost("127.0.0.1:8443").host, "127.0.0.1");
    // An IPv6 address needs its brackets, which keep its colons apart from the one before the
    // port.
    EXPECT_EQ(AccountEndpoint::forHost("[::1]:8443").base, "https://[::1]:8443/api/app/v1/");
    // Only a host with an optional port is accepted: no scheme, path, user or blank, and no port
    // that is empty, 0 or above 65535.
    for (const char* bad : {"", "https://accounts.example.com", "accounts.example.com/x", "a b", "host:0",
                            "host:99999", "host:", "user@host", "[::1", "-host"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(AccountEndpoint::forHost(bad), SettingError);
    }
    // Runs only in a build without a built-in account host. The environment variable belongs to
    // the whole process, so it is removed again at the end and can't affect tests that run later.
    if (std::string(build::accountHost).empty()) {
        ::unsetenv("KELPO_ACCOUNT_HOST");
        try {
            AccountEndpoint::fromSettings();
            ADD_FAILURE() << "no error";
        } catch (const SettingError& e) {
            // The message must name the variable, so the user can tell which setting is absent.
            EXPECT_NE(std::string(e.what()).find("KELPO_ACCOUNT_HOST"), std::string::npos);
        }
        test::TempFolder data;
        // With a stored session, the missing setting is the one remaining cause for the call to
        // fail.
        test::storeSession(data.path(), {"me@example.com", "t1"});
        EXPECT_THROW(AccountClient(data.path()).computers(), SettingError);
        ::setenv("KELPO_ACCOUNT_HOST", "accounts.example.com", 1);
        EXPECT_EQ(AccountEndpoint::fromSettings().host, "accounts.example.com");
        ::unsetenv("KELPO_ACCOUNT_HOST");
    }
}

}  // namespace
}  // namespace kelpo
