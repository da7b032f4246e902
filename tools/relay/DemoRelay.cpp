#include "relay/DemoRelay.hpp"

#include <nlohmann/json.hpp>

#include "core/connection/Errors.hpp"
#include "core/platform/SecureFile.hpp"
#include "core/platform/Socket.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/TestCertificate.hpp"

namespace kelpo::demo {
namespace {

struct KeptState {
    test::TestCertificate certificate;
    std::optional<uint16_t> port;
};

/// The kept certificate and port; nothing when the file is missing or does not read.
std::optional<KeptState> readState(const std::filesystem::path& file) {
    auto bytes = SecureFile::readIfPresent(file);
    if (!bytes) return std::nullopt;
    try {
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
        KeptState state{test::TestCertificate::fromPEM(json.at("certificate").get<std::string>(),
                                                       json.at("key").get<std::string>()),
                        std::nullopt};
        if (json.contains("port")) state.port = json.at("port").get<uint16_t>();
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeState(const std::filesystem::path& file, const test::TestCertificate& certificate, uint16_t port) {
    nlohmann::json json{{"certificate", certificate.certificatePEM}, {"key", certificate.privateKeyPEM}, {"port", port}};
    SecureFile::write(bytesOf(json.dump(2)), file);
}

/// The port of the first host in the viewer's known-hosts file reached through this relay: on
/// 127.0.0.1 and pinned to its key. Nothing when there is none, or no file.
std::optional<uint16_t> portKnownToViewer(const std::filesystem::path& viewerHosts, const std::string& pin) {
    if (viewerHosts.empty()) return std::nullopt;
    for (const auto& host : JSONListFile<KnownHost>(viewerHosts).load()) {
        if (host.relay.host == "127.0.0.1" && host.relay.pin == pin) return host.relay.port;
    }
    return std::nullopt;
}

/// Role presence: one byte per fingerprint in the login's extra data, 1 while that host holds its
/// control connection, else 0. The relay double keeps no pairings, so it never answers 2.
test::LoopbackRelay::RoleHandler presence(std::weak_ptr<test::InviteRelay> invites) {
    return [invites](test::LoopbackRelay&, test::RelayClient& client) {
        auto state = invites.lock();
        Bytes answer;
        const Bytes& extra = client.login.extra;
        for (size_t at = 0; at + 32 <= extra.size(); at += 32) {
            answer.push_back(state && state->isConnected(ByteView(extra).subspan(at, 32)) ? 1 : 0);
        }
        client.connection->send(frameMessage(RelayMessage::presence, answer));
    };
}

/// Role viewer: the double's bridge, then the end of the connection, so a viewer whose host did not
/// come in time tries again instead of waiting in silence.
test::LoopbackRelay::RoleHandler bridgeThenClose() {
    return [bridge = test::LoopbackRelay::bridge()](test::LoopbackRelay& relay, test::RelayClient& client) {
        bridge(relay, client);
        client.connection->close();
    };
}

}  // namespace

std::unique_ptr<DemoRelay> DemoRelay::start(const std::filesystem::path& stateFolder, std::optional<uint16_t> port,
                                            const std::filesystem::path& viewerHosts) {
    const auto file = stateFolder / stateFileName;
    auto kept = readState(file);
    test::TestCertificate certificate =
        kept ? kept->certificate : test::TestCertificate::generate("kelpo demo relay", false, "", std::chrono::hours(24 * 3650));

    test::LoopbackRelay::Options options;
    options.certificate = certificate;
    options.waitLimit = std::chrono::seconds(10);
    options.keepLogins = false;  // it runs for hours: a viewer polls presence every 10 s
    if (!port) port = portKnownToViewer(viewerHosts, certificate.pin);
    if (!port && kept) port = kept->port;
    options.port = port.value_or(0);
    std::unique_ptr<DemoRelay> out(new DemoRelay());
    try {
        out->relay_ = test::LoopbackRelay::start(options);
    } catch (const net::NetworkError& e) {
        if (!port) throw;
        throw net::NetworkError(e.kind(), "cannot listen on 127.0.0.1:" + std::to_string(*port) +
                                              ", the port its viewers know it by (another demo running?): " + e.what(),
                                e.code());
    }
    if (!kept || kept->port != out->relay_->port()) writeState(file, certificate, out->relay_->port());

    out->invites_ = test::InviteRelay::install(*out->relay_, RelayFeatures::invitations);
    out->relay_->onRole(RelayRole::presence, presence(out->invites_));
    out->relay_->onRole(RelayRole::viewer, bridgeThenClose());
    return out;
}

std::string DemoRelay::readyLine() const {
    return "relay 127.0.0.1:" + std::to_string(relay_->port()) + " " + relay_->pin();
}

}  // namespace kelpo::demo
