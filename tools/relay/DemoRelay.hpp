#pragma once
// The demo relay: the loopback relay double on 127.0.0.1 with a certificate and port it keeps, the
// relay side of invitations (pairing by link), presence answers, and viewers bridged to hosts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/InviteRelay.hpp"
#include "support/LoopbackRelay.hpp"

namespace kelpo::demo {

class DemoRelay {
public:
    /// The kept state: certificate, key and port, in one private JSON file.
    static constexpr const char* stateFileName = "relay.json";

    /// Starts listening. The certificate is read from `stateFolder`, or made (valid ten years) and
    /// stored there. The port is `port` when given; else the one the viewer's known-hosts file
    /// `viewerHosts` names for a host reached through this relay (127.0.0.1 with this relay's pin);
    /// else the kept one; else any free one. The port it listens on is kept. It never moves to another
    /// port, which a paired viewer would not know: a port in use throws net::NetworkError. Throws the
    /// file system's error when the state cannot be written.
    static std::unique_ptr<DemoRelay> start(const std::filesystem::path& stateFolder, std::optional<uint16_t> port,
                                            const std::filesystem::path& viewerHosts = {});

    /// "relay 127.0.0.1:PORT PIN": the line that says the relay is ready and how to reach it.
    std::string readyLine() const;
    const test::LoopbackRelay& relay() const { return *relay_; }

private:
    DemoRelay() = default;

    std::unique_ptr<test::LoopbackRelay> relay_;
    std::shared_ptr<test::InviteRelay> invites_;
};

}  // namespace kelpo::demo
