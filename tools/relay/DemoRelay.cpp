#include "relay/DemoRelay.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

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

/// The inodes ("socket:[N]", as a descriptor's link reads) of the TCP sockets listening on `port`, on
/// any address, IPv4 or IPv6.
std::set<std::string> listeningSockets(uint16_t port) {
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            unsigned long localPort = 0;
            std::istringstream(local.substr(colon + 1)) >> std::hex >> localPort;
            if (localPort == port) out.insert("socket:[" + inode + "]");
        }
    }
    return out;
}

/// "NAME (pid N)" of a process that has a socket listening on `port`: only this user's processes
/// show their descriptors, so nothing when none of them does.
std::optional<std::string> portHolder(uint16_t port) {
    const std::set<std::string> sockets = listeningSockets(port);
    if (sockets.empty()) return std::nullopt;
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (!std::ranges::all_of(pid, [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
        std::error_code unreadable;
        for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end; fd.increment(unreadable)) {
            std::error_code gone;
            if (!sockets.contains(fs::read_symlink(fd->path(), gone).string())) continue;
            // The program's file name; a program rebuilt since it started reads "NAME (deleted)".
            std::string name = fs::read_symlink(process->path() / "exe", gone).filename().string();
            if (const size_t deleted = name.rfind(" (deleted)"); deleted != std::string::npos) name.erase(deleted);
            if (name.empty()) std::getline(std::ifstream(process->path() / "comm"), name);
            return name + " (pid " + pid + ")";
        }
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
        const std::string address = "127.0.0.1:" + std::to_string(*port);
        const auto holder = portHolder(*port);
        throw net::NetworkError(e.kind(),
                                holder ? "port " + address + " is held by " + *holder +
                                             ", so the relay cannot listen on it, the port its viewers know it by: " + e.what()
                                       : "cannot listen on " + address +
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
