/*
 * Checks length and form only, not that the two values belong together.
 */
#include "core/account/HostKeys.hpp"

#include "core/platform/Crypto.hpp"

namespace kelpo {

bool hasValidHostKeys(ByteView fingerprint, ByteView agreementKey) {
    return fingerprint.size() == 32 && crypto::isValidP256PublicKey(agreementKey);
}

}  // namespace kelpo
