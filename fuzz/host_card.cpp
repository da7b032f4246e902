// The viewer's check of a host card (131) against the fixed host's fingerprint, failing only with
// AccountError. Input: the card.

#include <cstdlib>

#include "core/account/AccountError.hpp"
#include "core/account/HostCard.hpp"
#include "support/FixedIdentities.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bytes fingerprint = fuzz::hostIdentity().fingerprint();
    try {
        if (HostCard::verify(ByteView(data, size), fingerprint).size() != 65) std::abort();
    } catch (const AccountError&) {
    }
    return 0;
}
