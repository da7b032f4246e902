// kelpo-demo-relay: the relay of the local demo, on 127.0.0.1 only.
//
//   kelpo-demo-relay [--port N] [--state FOLDER] [--parent PID]
//
// Prints "relay 127.0.0.1:PORT PIN" once it listens (PIN: the base64 SHA-256 of its public key, what
// KELPO_RELAY_PIN takes), then serves until SIGINT, SIGTERM or SIGHUP. Its certificate and port are
// kept in FOLDER (default $XDG_STATE_HOME/Kelpo/DemoRelay), so links and paired hosts stay valid.
// Without --port it listens where this user's viewer knows a host through it, else on the kept port
// (else any free one); it ends with an error when that port is in use, naming the process of this user
// that holds it when one is found. With --parent (PID: its parent's), it also ends when its parent
// process ends, however that ends: scripts/demo starts it so.

#include <cstdio>
#include <exception>
#include <string>

#include "common/ProgramLines.hpp"
#include "core/platform/Paths.hpp"
#include "relay/DemoRelay.hpp"

int main(int argc, char** argv) {
    using namespace kelpo;
    demo::blockStopSignals();
    try {
        auto options = demo::parseOptions(argc, argv, {"--port", "--state", "--parent"});
        if (options.contains("--parent")) demo::endWithParent(options["--parent"]);
        std::optional<uint16_t> port;
        if (options.contains("--port")) {
            int value = std::stoi(options["--port"]);
            if (value < 1 || value > 65535) throw std::invalid_argument("--port takes 1 to 65535");
            port = static_cast<uint16_t>(value);
        }
        auto state = options.contains("--state") ? std::filesystem::path(options["--state"])
                                                 : paths::demoRelayState();
        auto relay = demo::DemoRelay::start(state, port, paths::viewerData() / "hosts.json");
        demo::say(relay->readyLine());
        demo::waitForStop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelpo-demo-relay: %s\n", e.what());
        return 1;
    }
}
