// The host's authorized-viewer list file, with the list operations the host runs on it.

#include "core/trust/AddedDevices.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "support/ListFile.hpp"

using namespace kelpo;

// The lambda works on the list that checkListFile hands it and discards each result, so a run
// tests that the operations cope with the entries, not that their answers are right.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkListFile<AuthorizedViewer>(ByteView(data, size), "viewers.json", [](const AuthorizedViewer::List& viewers) {
        for (const auto& viewer : viewers) {
            (void)AuthorizedViewer::addedByLabel(viewers, viewer);
            (void)AddedDevices::method(viewer);
            (void)AuthorizedViewer::removingDevice(viewers, viewer.agreementKey, viewer.signingFingerprint);
        }
        // The operations below that take viewers[0] need at least one entry, so an empty list
        // stops here.
        if (viewers.empty()) return;
        (void)AuthorizedViewer::added(viewers, AuthorizedViewer::List{viewers[0]});
        (void)AuthorizedViewer::afterRemovingThePIN(viewers);
        (void)AddedDevices::entries(viewers, viewers[0].signingFingerprint, std::nullopt, std::chrono::system_clock::now());
    });
    return 0;
}
