/*
 * Hashes the values two devices must agree on and shortens one of the digests to a code people can
 * compare.
 */
#include "core/account/AccessCode.hpp"

#include <cstdio>
#include <string_view>

#include "core/platform/Crypto.hpp"

namespace kelpo::AccessCode {
namespace {

// The differing labels keep a commitment from ever being the same hash input as a matching code.
void append(crypto::Sha256& hash, std::string_view label) { hash.update(bytesOf(label)); }

}  // namespace

// The parts are joined without lengths or separators, so both devices must pass them in the same
// order.
Bytes commitment(ByteView nonce, ByteView signingKey, ByteView agreementKey) {
    crypto::Sha256 hash;
    append(hash, "KP1 commit");
    hash.update(nonce);
    hash.update(signingKey);
    hash.update(agreementKey);
    return hash.finish();
}

std::string sas(ByteView requesterNonce, ByteView approverNonce, ByteView signingKey, ByteView agreementKey,
                ByteView hostFingerprint, ByteView hostAgreementKey) {
    crypto::Sha256 hash;
    append(hash, "KP1 access");
    hash.update(requesterNonce);
    hash.update(approverNonce);
    hash.update(signingKey);
    hash.update(agreementKey);
    hash.update(hostFingerprint);
    hash.update(hostAgreementKey);
    return codeOfDigest(hash.finish());
}

// The digest must hold at least four bytes, as they are read unchecked. Bytes 00 12 D6 87 make
// 1234567, which gives 234 and 567, so the text is "234 567".
std::string codeOfDigest(ByteView digest) {
    uint32_t number = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
    // Seven characters and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "%03u %03u", (number % 1000000) / 1000, number % 1000);
    return text;
}

}  // namespace kelpo::AccessCode
