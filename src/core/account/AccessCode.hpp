#pragma once
// The two hash values of approval by another device: the requester's commitment over its nonce and
// keys, and the six-digit matching code both devices show. Inputs are hashed as given, whatever their
// length; callers check sizes. Pure functions, safe from any thread.

#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo::AccessCode {

/// SHA-256 of "KP1 commit" ‖ nonce ‖ signingKey ‖ agreementKey (32 bytes).
Bytes commitment(ByteView nonce, ByteView signingKey, ByteView agreementKey);

/// The matching code "ddd ddd": the first four bytes of SHA-256 of "KP1 access" ‖ requesterNonce ‖
/// approverNonce ‖ signingKey ‖ agreementKey ‖ hostFingerprint ‖ hostAgreementKey, read big-endian,
/// modulo 1,000,000, as six digits split by one space.
std::string sas(ByteView requesterNonce, ByteView approverNonce, ByteView signingKey, ByteView agreementKey,
                ByteView hostFingerprint, ByteView hostAgreementKey);

/// The code text of a digest's first four bytes (big-endian, modulo 1,000,000); `sas` uses it.
std::string codeOfDigest(ByteView digest);

}  // namespace kelpo::AccessCode
