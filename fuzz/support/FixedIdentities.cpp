/*
 * Builds a host and a viewer identity on first use, each from two scalars filled with its own byte
 * value, and returns the same objects from then on.
 */
#include "support/FixedIdentities.hpp"

namespace kelpo::fuzz {

namespace {

crypto::P256PrivateKey fixedKey(uint8_t seed) {
    Bytes scalar(32, seed);
    scalar[0] = 0x11;  // well below the group order
    return crypto::P256PrivateKey::fromRaw(scalar);
}

}  // namespace

const DeviceIdentity& hostIdentity() {
    static const DeviceIdentity identity(fixedKey(1), fixedKey(2));
    return identity;
}

const DeviceIdentity& viewerIdentity() {
    static const DeviceIdentity identity(fixedKey(3), fixedKey(4));
    return identity;
}

}  // namespace kelpo::fuzz
