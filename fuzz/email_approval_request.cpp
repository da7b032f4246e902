// The host's reading of an email-approval request from the relay (130): id, signing key, document and
// proof, failing only with ProtocolError. Input: the payload.

#include <cstdlib>

#include "core/account/EmailApprovalRequest.hpp"
#include "core/connection/Errors.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EmailApprovalRequest request;
    try {
        request = EmailApprovalRequest::decode(ByteView(data, size));
    } catch (const ProtocolError&) {
        return 0;
    }
    if (request.id.size() != 16 || request.signingKey.size() != 65 || request.deviceKey().size() != 12) std::abort();
    // The document may have been repaired (U+FFFD) on the way in, and so have grown past the limit.
    if (request.document.size() <= 2048) (void)EmailApprovalRequest::decode(request.payload());
    return 0;
}
