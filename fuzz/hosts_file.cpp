// The viewer's known-host list file (hosts.json): whatever it holds loads as a list or as empty, and once
// saved (dates lose their fractions), a list survives further saves and loads unchanged.

#include <cstdlib>

#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const JSONListFile<KnownHost> file(scratch.path() / "hosts.json");
    fuzz::writeFile(file.url(), ByteView(data, size));

    const KnownHost::List hosts = file.load();
    for (const auto& host : hosts) {
        (void)host.needsFirstPINWarning();
        (void)KnownHost::namesake(hosts, host.name, host.hostFingerprint);
    }
    try {
        file.save(hosts);
    } catch (const nlohmann::json::exception&) {
        return 0;  // a name that is not UTF-8 cannot be written back
    }
    const KnownHost::List saved = file.load();
    if (saved.size() != hosts.size()) std::abort();
    file.save(saved);
    if (file.load() != saved) std::abort();
    return 0;
}
