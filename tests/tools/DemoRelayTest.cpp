// The demo relay in this process: the port it keeps, and what it holds once its clients have gone.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/connection/Relay.hpp"
#include "core/platform/SecureFile.hpp"
#include "core/platform/Socket.hpp"
#include "relay/DemoRelay.hpp"
#include "support/LoopbackHost.hpp"
#include "support/TempFolder.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

TEST(DemoRelay, KeepsNothingOfClientsThatHaveGone) {
    test::TempFolder folder;
    auto relay = demo::DemoRelay::start(folder.path(), std::nullopt);
    const RelayEndpoint endpoint = relay->relay().endpoint();
    auto identity = test::makeIdentity();
    // A viewer's presence polls while it streams: one login and one connection thread each.
    for (int i = 0; i < 20; ++i) {
        auto connection = Relay::connect(endpoint, *identity, RelayRole::presence, Bytes(32, 7));
        EXPECT_EQ(connection->expect(RelayMessage::presence, 5s), Bytes{0});
        connection->close();
    }
    // A host that logs in for sessions and leaves before any viewer came.
    test::LoopbackHost::start(endpoint).reset();

    EXPECT_TRUE(relay->relay().waitForThreadsAtMost(0, 10s));
    EXPECT_EQ(relay->relay().waitingHostCount(), 0u);
    EXPECT_TRUE(relay->relay().logins().empty());
}

TEST(DemoRelay, RefusesItsKeptPortWhenBusyInsteadOfMovingToAnother) {
    test::TempFolder folder;
    auto keptState = [&] { return stringOf(SecureFile::readIfPresent(folder / demo::DemoRelay::stateFileName).value_or(Bytes{})); };
    auto first = demo::DemoRelay::start(folder.path(), std::nullopt);
    const std::string kept = keptState();
    ASSERT_NE(kept.find("\"port\": " + std::to_string(first->relay().port())), std::string::npos) << kept;

    try {
        demo::DemoRelay::start(folder.path(), std::nullopt);
        ADD_FAILURE() << "a second relay listens on the kept port";
    } catch (const net::NetworkError& e) {
        // The process that holds the port is named (here: this one).
        const std::string port = std::to_string(first->relay().port());
        EXPECT_NE(std::string(e.what()).find("port 127.0.0.1:" + port + " is held by kelpo_tools_tests (pid " +
                                             std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(keptState(), kept);
}
