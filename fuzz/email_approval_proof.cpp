// The host's opening of an email-approval proof sealed by the fixed viewer for the fixed host, failing
// only with a handshake DVError or CryptoError. Input: the proof.

#include <cstdlib>

#include "core/account/EmailApprovalProof.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"
#include "support/FixedIdentities.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& host = fuzz::hostIdentity();
    try {
        auto opened = EmailApprovalProof::open(ByteView(data, size), fuzz::viewerIdentity().agreementPublicKey(), host,
                                               host.fingerprint());
        if (opened.signingKey.size() != 65 || opened.nonce.size() != 16) std::abort();
    } catch (const DVError& error) {
        if (error.kind() != DVError::Kind::handshake) std::abort();
    } catch (const CryptoError&) {
    }
    return 0;
}
