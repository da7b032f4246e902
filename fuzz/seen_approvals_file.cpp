// The host's list of used email approvals, with the operations the host runs on it.

#include "core/account/SeenApproval.hpp"
#include "support/ListFile.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkListFile<SeenApproval>(ByteView(data, size), "seen-approvals.json", [](const SeenApproval::List& seen) {
        const auto live = SeenApproval::live(seen, std::chrono::system_clock::now());
        if (!seen.empty()) (void)SeenApproval::contains(live, seen.front().nonce);
    });
    return 0;
}
