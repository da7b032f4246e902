// The host's invitation list file: whatever it holds loads as a list or as empty; the list operations
// run on what loaded, and once saved a list survives further saves and loads unchanged.

#include <cstdlib>

#include "core/trust/Invitation.hpp"
#include "core/trust/JSONListFile.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const JSONListFile<Invitation> file(scratch.path() / "invitations.json");
    fuzz::writeFile(file.url(), ByteView(data, size));

    const Invitation::List invitations = file.load();
    const auto now = std::chrono::system_clock::now();
    for (const auto& invitation : invitations) {
        (void)invitation.isOpen(now);
        if (invitation.secondsLeft(now) > 86'400) std::abort();
        (void)invitation.timeLeftText(now);
        (void)Invitation::removing(invitations, invitation);
    }
    (void)Invitation::open(invitations, now);
    (void)Invitation::matching(invitations, Bytes(16, 1), now);
    const Bytes payload = Invitation::relayPayload(invitations, now);
    (void)payload;

    file.save(invitations);
    const Invitation::List saved = file.load();
    if (saved.size() != invitations.size()) std::abort();
    file.save(saved);
    if (file.load() != saved) std::abort();
    return 0;
}
