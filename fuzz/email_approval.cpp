// Email-approval documents as the host receives them: any text is read and fully checked against a
// fixed service key, host and device, failing only with EmailApproval::Failure; a document that
// reads has a canonical body, and its used-approval entry can be recorded.

#include <cstdlib>
#include <string_view>

#include "core/account/EmailApproval.hpp"
#include "core/account/SeenApproval.hpp"
#include "core/platform/Crypto.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto key = crypto::Ed25519PublicKey::fromRaw(Bytes{
        0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
        0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a});
    if (!key) std::abort();
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    try {
        const EmailApproval approval = EmailApproval::parse(document);
        (void)approval.isCurrent(1'760'000'000);
        (void)approval.nonceHex();
        (void)SeenApproval::recording({}, approval, std::chrono::system_clock::now());
    } catch (const EmailApproval::Failure&) {
    }
    try {
        (void)EmailApproval::verify(document, *key, Bytes(32, 7), Bytes(65, 4), 1'760'000'000);
    } catch (const EmailApproval::Failure&) {
    }
    return 0;
}
