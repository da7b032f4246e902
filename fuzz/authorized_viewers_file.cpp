// The host's authorized-viewer list file: whatever it holds loads as a list or as empty; the list
// operations run on what loaded, and once saved a list survives further saves and loads unchanged.

#include <cstdlib>

#include "core/trust/AddedDevices.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/JSONListFile.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const JSONListFile<AuthorizedViewer> file(scratch.path() / "viewers.json");
    fuzz::writeFile(file.url(), ByteView(data, size));

    const AuthorizedViewer::List viewers = file.load();
    const auto now = std::chrono::system_clock::now();
    for (const auto& viewer : viewers) {
        (void)AuthorizedViewer::addedByLabel(viewers, viewer);
        (void)AddedDevices::method(viewer);
        (void)AuthorizedViewer::removingDevice(viewers, viewer.agreementKey, viewer.signingFingerprint);
    }
    (void)AuthorizedViewer::added(viewers, AuthorizedViewer::List(viewers.begin(), viewers.begin() + (viewers.empty() ? 0 : 1)));
    (void)AuthorizedViewer::afterRemovingThePIN(viewers);
    if (!viewers.empty()) (void)AddedDevices::entries(viewers, viewers[0].signingFingerprint, std::nullopt, now);

    try {
        file.save(viewers);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const AuthorizedViewer::List saved = file.load();
    if (saved.size() != viewers.size()) std::abort();
    file.save(saved);
    if (file.load() != saved) std::abort();
    return 0;
}
