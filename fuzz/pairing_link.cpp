// Pairing links as pasted or opened by the user: parse, and every parsed link survives its own writer.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/PairingLink.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PairingLink link;
    try {
        link = PairingLink::parse(text);
    } catch (const DVError& error) {
        if (error.kind() != DVError::Kind::badPairingLink) std::abort();
        return 0;
    }
    if (link.hostFingerprint.size() != 32 || link.hostAgreementKey.size() != 65 || link.code.size() != 16) std::abort();
    if (PairingLink::parse(link.url()) != link) std::abort();
    (void)KnownHost::fromLink(link).firstPINWarning();
    return 0;
}
