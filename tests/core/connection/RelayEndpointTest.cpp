/*
 * Checks how a relay's host, port and pin are read from text, JSON and the environment, and which
 * transport settings a relay connection gets. A missing port becomes 443, and address() leaves
 * that port out again, so the text survives a round trip. Bad text gives an empty optional, while
 * bad JSON or a bad environment throws. The environment test changes variables of the whole
 * process and clears them at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/connection/Relay.hpp"
#include "core/platform/Settings.hpp"
#include "platform/BuildSettings.hpp"

using namespace kelpo;

TEST(RelayEndpoint, ParsesAddressTexts) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, uint16_t>> parsed;
    };
    const Case cases[] = {
        {"relay.example", std::pair{"relay.example", 443}},
        {"10.0.0.1:8443", std::pair{"10.0.0.1", 8443}},
        {"10.0.0.1:+8443", std::pair{"10.0.0.1", 8443}},
        {"10.0.0.1:", std::pair{"10.0.0.1", 443}},
        {"::host:80", std::pair{"host", 80}},
        {"host:0", std::pair{"host", 0}},
        {"host:65535", std::pair{"host", 65535}},
        {"host:65536", std::nullopt},
        {"host:70000", std::nullopt},
        {"host:84a3", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:+", std::nullopt},
        {"host:1:2", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    for (const auto& c : cases) {
        auto endpoint = RelayEndpoint::parse(c.text, "PIN");
        // Stops the test on a mismatch, because the lines below dereference c.parsed whenever an
        // endpoint was returned.
        ASSERT_EQ(endpoint.has_value(), c.parsed.has_value()) << c.text;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host, c.parsed->first) << c.text;
        EXPECT_EQ(endpoint->port, c.parsed->second) << c.text;
        EXPECT_EQ(endpoint->pin, "PIN");
    }
}

TEST(RelayEndpoint, AddressTextRoundTrips) {
    RelayEndpoint standard("203.0.113.5", 443, "p");
    EXPECT_EQ(standard.address(), "203.0.113.5");
    EXPECT_EQ(RelayEndpoint::parse(standard.address(), "p"), standard);
    RelayEndpoint other("203.0.113.5", 8443, "p");
    EXPECT_EQ(other.address(), "203.0.113.5:8443");
    EXPECT_EQ(RelayEndpoint::parse(other.address(), "p"), other);
}

TEST(RelayEndpoint, JsonHasHostPortPinAndRejectsBadObjects) {
    RelayEndpoint endpoint("relay.example", 8443, "abc=");
    nlohmann::json json = endpoint;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"host":"relay.example","port":8443,"pin":"abc="})"));
    EXPECT_EQ(json.get<RelayEndpoint>(), endpoint);
    // In turn: no pin, a port that is too large, a negative port, a port as a string and a host as
    // a number. The range needs its own check, since a plain conversion to 16 bits would turn
    // 70000 into 4464.
    for (const char* bad : {R"({"host":"h","port":443})", R"({"host":"h","port":70000,"pin":"p"})",
                            R"({"host":"h","port":-1,"pin":"p"})", R"({"host":"h","port":"443","pin":"p"})",
                            R"({"host":1,"port":443,"pin":"p"})"}) {
        EXPECT_ANY_THROW(nlohmann::json::parse(bad).get<RelayEndpoint>()) << bad;
    }
}

TEST(RelayRole, RawValuesAndGaps) {
    EXPECT_EQ(static_cast<uint8_t>(RelayRole::viewer), 3);
    EXPECT_EQ(static_cast<uint8_t>(RelayRole::emailApproval), 9);
    EXPECT_EQ(relayRole(3), RelayRole::viewer);
    // Raw bytes have to go through relayRole: a plain cast would accept 8, which lies below a used
    // value but is no role.
    for (uint8_t raw : {0, 8, 10, 255}) EXPECT_FALSE(relayRole(raw)) << int(raw);
}

TEST(DefaultRelay, ComesFromTheEnvironmentAndFailsClearlyWhenUnset) {
    const std::string pin = base64(Bytes(32, 7));
    ::unsetenv("KELPO_RELAY");
    ::unsetenv("KELPO_RELAY_PIN");
    // A build can carry a default relay of its own, so the error for an unset environment is
    // expected only when that is empty.
    if (std::string(build::defaultRelay).empty()) {
        try {
            DefaultRelay::endpoint();
            FAIL() << "no error";
        } catch (const SettingError& e) {
            EXPECT_NE(std::string(e.what()).find("KELPO_RELAY"), std::string::npos);
        }
    }
    ::setenv("KELPO_RELAY", "198.51.100.7", 1);
    ::setenv("KELPO_RELAY_PIN", pin.c_str(), 1);
    EXPECT_EQ(DefaultRelay::endpoint(), RelayEndpoint("198.51.100.7", 443, pin));
    ::setenv("KELPO_RELAY_PIN", "short", 1);
    // The address is still the one accepted above, so only the pin can cause this error.
    EXPECT_THROW(DefaultRelay::endpoint(), SettingError);
    ::unsetenv("KELPO_RELAY");
    ::unsetenv("KELPO_RELAY_PIN");
}

TEST(Relay, TlsParametersPinTls13AndKp1) {
    auto parameters = Relay::tlsParameters("PIN");
    // The checks below dereference tls, so the test must stop if it is not set.
    ASSERT_TRUE(parameters.tls);
    EXPECT_EQ(parameters.tls->minVersion, net::tls13);
    EXPECT_EQ(parameters.tls->protocols, std::vector<std::string>{"kp1"});
    EXPECT_EQ(parameters.tls->pin, "PIN");
    // Turns off Nagle's algorithm, so small messages are not held back to be joined with later
    // ones.
    EXPECT_TRUE(parameters.tcp.noDelay);
    EXPECT_EQ(parameters.tcp.keepAliveIdleSeconds, 30);
}
