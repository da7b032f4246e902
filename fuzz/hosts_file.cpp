// The viewer's known-host list file (hosts.json), with the list operations the viewer runs on it.

#include "core/trust/KnownHost.hpp"
#include "support/ListFile.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkListFile<KnownHost>(ByteView(data, size), "hosts.json", [](const KnownHost::List& hosts) {
        for (const auto& host : hosts) {
            (void)host.needsFirstPINWarning();
            (void)KnownHost::namesake(hosts, host.name, host.hostFingerprint);
            (void)KnownHost::confirmingEmailPIN(hosts, host.hostFingerprint);
        }
    });
    return 0;
}
