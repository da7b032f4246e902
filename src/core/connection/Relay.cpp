/*
 * Finds the relay to use, from settings or JSON, and logs a device in to it.
 * DefaultRelay::endpoint checks the configured pin and has RelayEndpoint::parse split the address;
 * connect then opens a TLS connection with that pin, waits for the challenge, signs it together
 * with the role and extra data, and sends the login. The login repeats the role and extra data in
 * clear beside the signature, so both places must use the same values.
 */
#include "core/connection/Relay.hpp"

#include <nlohmann/json.hpp>

#include "core/connection/Identity.hpp"
#include "platform/BuildSettings.hpp"
#include "core/platform/Settings.hpp"

namespace kelpo {

std::optional<RelayEndpoint> RelayEndpoint::parse(std::string_view address, std::string pin) {
    size_t start = address.find_first_not_of(':');
    if (start == std::string_view::npos) return std::nullopt;
    address.remove_prefix(start);
    size_t colon = address.find(':');
    std::string host(address.substr(0, colon));
    // Both "host" and "host:" get port 443. Past this point at least one character follows the
    // colon, so text.front() below is valid.
    if (colon == std::string_view::npos || colon + 1 == address.size()) {
        return RelayEndpoint(std::move(host), 443, std::move(pin));
    }
    std::string_view text = address.substr(colon + 1);
    bool negative = false;
    if (text.front() == '+') {
        text.remove_prefix(1);
    } else if (text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps value from overflowing: it is at most 65535 before the
        // next step, which gives at most 655359. Leading zeros are harmless, so "00443" is 443.
        if (value > 65535) return std::nullopt;
    }
    // "-0" is zero; any other negative number is no port.
    if (negative && value != 0) return std::nullopt;
    return RelayEndpoint(std::move(host), static_cast<uint16_t>(value), std::move(pin));
}

std::string RelayEndpoint::address() const { return port == 443 ? host : host + ":" + std::to_string(port); }

void to_json(nlohmann::json& json, const RelayEndpoint& endpoint) {
    json = nlohmann::json{{"host", endpoint.host}, {"port", endpoint.port}, {"pin", endpoint.pin}};
}

void from_json(const nlohmann::json& json, RelayEndpoint& endpoint) {
    const auto& port = json.at("port");
    if (!port.is_number_unsigned() && !port.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "port must be an integer", &json);
    }
    int64_t value = port.get<int64_t>();
    if (port.is_number_unsigned() && port.get<uint64_t>() > 65535) value = -1;
    if (value < 0 || value > 65535) throw nlohmann::json::out_of_range::create(406, "port out of range", &json);
    // Both strings are read before the assignment, so a missing or mistyped key throws with
    // endpoint unchanged.
    endpoint = RelayEndpoint(json.at("host").get<std::string>(), static_cast<uint16_t>(value),
                             json.at("pin").get<std::string>());
}

std::optional<RelayRole> relayRole(uint8_t raw) {
    // These are the gaps around the values of RelayRole; a new role needs this test changed along
    // with the enum.
    if (raw == 0 || raw == 8 || raw > 9) return std::nullopt;
    return static_cast<RelayRole>(raw);
}

RelayEndpoint DefaultRelay::endpoint() {
    std::string address = settingValue("KELPO_RELAY", build::defaultRelay);
    std::string pin = settingValue("KELPO_RELAY_PIN", build::defaultRelayPin);
    if (address.empty() || pin.empty()) {
        throw SettingError("no default relay is configured: set KELPO_RELAY (host or host:port) and KELPO_RELAY_PIN");
    }
    // Decoded only to check its form; the endpoint keeps the base64 text, which is what
    // tlsParameters passes on.
    auto digest = fromBase64(pin);
    if (!digest || digest->size() != 32) {
        throw SettingError("KELPO_RELAY_PIN is not the base64 text of a 32-byte digest");
    }
    auto endpoint = RelayEndpoint::parse(address, pin);
    if (!endpoint) throw SettingError("KELPO_RELAY is not a relay address (host or host:port): " + address);
    return *endpoint;
}

namespace Relay {

net::ConnectionParameters tlsParameters(const std::string& pin) {
    net::ConnectionParameters parameters;
    parameters.tcp.noDelay = true;
    parameters.tcp.keepAliveIdleSeconds = 30;
    parameters.tls = net::TlsClientOptions{net::tls13, {"kp1"}, pin};
    return parameters;
}

Bytes loginSignedData(ByteView challenge, RelayRole role, ByteView extra) {
    ByteWriter data;
    data.reserve(authDomain.size() + challenge.size() + 1 + extra.size());
    data.bytes(bytesOf(authDomain)).bytes(challenge).u8(static_cast<uint8_t>(role)).bytes(extra);
    // A member is not moved implicitly on return, so without std::move the buffer would be copied.
    return std::move(data.data);
}

std::shared_ptr<FramedConnection> connect(const RelayEndpoint& relay, const DeviceIdentity& identity, RelayRole role,
                                          ByteView extra, const RelayLimits& limits, std::stop_token stop) {
    auto connection = FramedConnection::open(relay.host, relay.port, tlsParameters(relay.pin), limits.open, stop);
    // A stop request from here on closes the connection, which ends any wait on it with `closed`.
    std::stop_callback onStop(stop, [&connection] { connection->close(); });
    try {
        Bytes challenge = connection->expect(RelayMessage::challenge, limits.challenge);
        Bytes signature = identity.sign(loginSignedData(challenge, role, extra));
        ByteWriter login;
        // Role byte, 65-byte signing key and 2-byte signature length. The length is needed because
        // a DER signature varies in size and the extra data follows it directly.
        login.reserve(1 + 65 + 2 + signature.size() + extra.size());
        login.u8(static_cast<uint8_t>(role))
            .bytes(identity.signingPublicKey())
            .u16(static_cast<uint16_t>(signature.size()))
            .bytes(signature)
            .bytes(extra);
        connection->send(frameMessage(RelayMessage::auth, login.data));
    } catch (...) {
        connection->close();
        throw;
    }
    // A stop can come after the send has succeeded; without this check the caller could receive a
    // connection that the callback has already closed.
    if (stop.stop_requested()) throw DVError::closed();
    return connection;
}

}  // namespace Relay
}  // namespace kelpo
