// kelpo-demo-host: the host of the local demo.
//
//   kelpo-demo-host [--relay HOST:PORT --relay-pin PIN] [--pin PIN] [--name NAME] [--data FOLDER]
//                   [--parent PID]
//
// Without --relay it takes the relay from KELPO_RELAY and KELPO_RELAY_PIN (or the build's defaults).
// FOLDER (default $XDG_DATA_HOME/Kelpo/DemoHost) keeps its identity, its authorized viewers, the PIN
// lock-out, and the folders Browse (what viewers may download), Received and Clipboard. With --pin,
// every viewer must type that connection PIN (at least 6 characters) before the picture starts.
//
// Output, one line each: "link kelpo://pair?..." once it serves (the pairing link of this run), then
// what happens: "pairing allowed for ...", "session started with ...", "pin ...", "clipboard ...",
// "file ...", "session ended". Runs until SIGINT, SIGTERM or SIGHUP; with --parent (PID: its parent's),
// also until its parent process ends, however that ends: scripts/demo starts it so.

#include <cstdio>
#include <exception>
#include <string>

#include "common/ProgramLines.hpp"
#include "core/platform/Paths.hpp"
#include "host/DemoHost.hpp"

int main(int argc, char** argv) {
    using namespace kelpo;
    demo::blockStopSignals();
    try {
        auto options = demo::parseOptions(argc, argv, {"--relay", "--relay-pin", "--pin", "--name", "--data", "--parent"});
        if (options.contains("--parent")) demo::endWithParent(options["--parent"]);
        demo::DemoHostSettings settings;
        if (options.contains("--relay")) {
            auto endpoint = RelayEndpoint::parse(options["--relay"], options["--relay-pin"]);
            if (!endpoint || endpoint->pin.empty()) throw std::invalid_argument("--relay takes HOST:PORT and --relay-pin the pin");
            settings.relay = *endpoint;
        } else {
            settings.relay = DefaultRelay::endpoint();
        }
        if (options.contains("--pin")) settings.pin = options["--pin"];
        if (options.contains("--name")) settings.name = options["--name"];
        settings.data = options.contains("--data") ? std::filesystem::path(options["--data"])
                                                   : paths::demoHostData();
        settings.say = demo::say;
        auto host = demo::DemoHost::start(std::move(settings));
        demo::say("link " + host->link());
        demo::waitForStop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelpo-demo-host: %s\n", e.what());
        return 1;
    }
}
