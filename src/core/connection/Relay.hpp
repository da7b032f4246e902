#pragma once
// The client side of the relay service: its address record, login roles, message numbers, the default
// relay setting, the pinned TLS settings and the signed login. Values and stateless functions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/connection/FramedConnection.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Tls.hpp"

namespace kelpo {

class DeviceIdentity;

/// A relay's host (name or IPv4 literal), TCP port and key pin (base64 SHA-256 of its public key).
struct RelayEndpoint {
    std::string host;
    uint16_t port = 443;
    std::string pin;

    RelayEndpoint() = default;
    RelayEndpoint(std::string host_, uint16_t port_, std::string pin_)
        : host(std::move(host_)), port(port_), pin(std::move(pin_)) {}

    /// Parses an address text ("host" or "host:port"; leading colons skipped; port 443 when none is
    /// given); nothing when the text has no host or the port is not a 16-bit decimal number.
    static std::optional<RelayEndpoint> parse(std::string_view address, std::string pin);

    /// The address text: the host alone on port 443, else "host:port".
    std::string address() const;

    bool operator==(const RelayEndpoint&) const = default;
};

/// JSON form {"host": string, "port": number, "pin": string}. from_json throws nlohmann::json
/// exceptions when a key is missing, has another kind, or the port is not within 0...65535.
void to_json(nlohmann::json& json, const RelayEndpoint& endpoint);
void from_json(const nlohmann::json& json, RelayEndpoint& endpoint);

/// The role a device logs in with; the raw value goes on the wire.
enum class RelayRole : uint8_t {
    hostControl = 1,
    hostData = 2,
    viewer = 3,
    pairViewer = 4,
    hostPairing = 5,
    presence = 6,
    hostEnroll = 7,
    emailApproval = 9,
};

/// The role of a raw byte; nothing for 0, 8 and anything above 9.
std::optional<RelayRole> relayRole(uint8_t raw);

/// Frame types on a relay connection.
namespace RelayMessage {
inline constexpr uint8_t challenge = 100;
inline constexpr uint8_t auth = 101;
inline constexpr uint8_t authOK = 102;
inline constexpr uint8_t error = 103;
inline constexpr uint8_t sessionRequest = 110;
inline constexpr uint8_t pairingOpen = 111;
inline constexpr uint8_t pairRequest = 112;
inline constexpr uint8_t pairApprove = 113;
inline constexpr uint8_t pairResult = 114;
inline constexpr uint8_t sessionReady = 115;
inline constexpr uint8_t presence = 116;
inline constexpr uint8_t revokeViewer = 117;
inline constexpr uint8_t grantViewer = 119;
inline constexpr uint8_t ping = 120;
inline constexpr uint8_t grantResult = 121;
inline constexpr uint8_t pairOutcome = 126;
inline constexpr uint8_t invites = 127;
inline constexpr uint8_t inviteRequest = 128;
inline constexpr uint8_t emailApproval = 129;
inline constexpr uint8_t emailApprovalRequest = 130;
inline constexpr uint8_t hostCard = 131;
inline constexpr uint8_t emailApprovalProof = 132;
}  // namespace RelayMessage

/// The program's default relay: the environment variables KELPO_RELAY (address text) and
/// KELPO_RELAY_PIN override the build-time defaults.
struct DefaultRelay {
    /// Read afresh on each call. Throws SettingError when no relay or pin is set, the address does not
    /// parse, or the pin is not base64 of 32 bytes. Any thread.
    static RelayEndpoint endpoint();
};

/// Time limits of Relay::connect.
struct RelayLimits {
    /// Resolution, TCP and TLS with the pin check.
    std::chrono::steady_clock::duration open = std::chrono::seconds(10);
    /// The wait for the relay's challenge (100) once TLS stands.
    std::chrono::steady_clock::duration challenge = std::chrono::seconds(15);
};

namespace Relay {

/// Placed in front of the signed login data.
inline constexpr std::string_view authDomain = "KP1-relay-auth";

/// Connection settings for one relay: TLS 1.3 at least, ALPN "kp1", the certificate check replaced by
/// `pin` (base64 SHA-256 of the leaf key's raw form), TCP no-delay, keep-alive after 30 s idle.
net::ConnectionParameters tlsParameters(const std::string& pin);

/// The bytes a login signs: authDomain, the challenge, the role byte, the extra data.
Bytes loginSignedData(ByteView challenge, RelayRole role, ByteView extra);

/// Opens a pinned TLS connection to the relay, waits for its challenge (100), and sends the signed
/// login (101: role, signing key, signature length and DER signature, extra data). Returns as soon as
/// the login is sent; the caller then expects its role's answer (a refusal arrives there as 103).
/// Throws what FramedConnection::open throws; DVError::timeout when no challenge arrives within
/// limits.challenge; DVError::rejected / unexpected / closed when the relay answers otherwise;
/// DVError::closed once `stop` is requested; the signing or sending error. Nothing stays open on
/// failure. Blocks the calling thread.
std::shared_ptr<FramedConnection> connect(const RelayEndpoint& relay, const DeviceIdentity& identity, RelayRole role,
                                          ByteView extra, const RelayLimits& limits = {}, std::stop_token stop = {});

}  // namespace Relay
}  // namespace kelpo
