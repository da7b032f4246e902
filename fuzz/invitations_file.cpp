// The host's invitation list file, with the list operations the host runs on it.

#include <cstdlib>

#include "core/trust/Invitation.hpp"
#include "support/ListFile.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkListFile<Invitation>(ByteView(data, size), "invitations.json", [](const Invitation::List& invitations) {
        // One reading of the clock serves all the calls, so they judge the list at the same
        // moment.
        const auto now = std::chrono::system_clock::now();
        for (const auto& invitation : invitations) {
            (void)invitation.isOpen(now);
            // Whatever the file holds, no invitation may report more than a day left: 86'400
            // seconds passes, 86'401 aborts.
            if (invitation.secondsLeft(now) > 86'400) std::abort();
            (void)invitation.timeLeftText(now);
            (void)Invitation::removing(invitations, invitation);
        }
        (void)Invitation::open(invitations, now);
        (void)Invitation::matching(invitations, Bytes(16, 1), now);
        (void)Invitation::relayPayload(invitations, now);
    });
    return 0;
}
