/*
 * Makes and checks the signed statement that ties a host's agreement key to its fingerprint.
 * `statePayload` signs the bytes built by `message` and `verify` rebuilds the same bytes from the
 * fingerprint it expects, so both sides must keep the text, its order and the key form identical.
 */
#include "core/account/HostCard.hpp"

#include <algorithm>
#include <string_view>

#include "core/account/AccountError.hpp"
#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo::HostCard {

namespace {
constexpr std::string_view label = "KP1 host agreement key";
constexpr size_t keyLength = 65;
}  // namespace

Bytes message(ByteView hostFingerprint, ByteView agreementKey) {
    Bytes text = bytesOf(label);
    text.insert(text.end(), hostFingerprint.begin(), hostFingerprint.end());
    text.insert(text.end(), agreementKey.begin(), agreementKey.end());
    return text;
}

Bytes statePayload(std::optional<uint32_t> secondsLeft, const DeviceIdentity& identity) {
    if (!secondsLeft || *secondsLeft == 0) return Bytes{0x00};
    Bytes signature = identity.sign(message(identity.fingerprint(), identity.agreementPublicKey()));
    ByteWriter payload;
    // The seconds lie outside the signature, which covers only the fingerprint and the agreement
    // key.
    payload.u8(0x01).bytes(identity.agreementPublicKey()).u32(std::min(*secondsLeft, maxSecondsLeft)).bytes(signature);
    return std::move(payload.data);
}

Bytes verify(ByteView card, ByteView hostFingerprint) {
    // At least one signature byte must follow the two keys: 130 bytes are refused, 131 go on. The
    // subspans below rely on this.
    if (card.size() <= 2 * keyLength) throw AccountError::tampered();
    ByteView signingKey = card.subspan(0, keyLength);
    ByteView agreementKey = card.subspan(keyLength, keyLength);
    ByteView signature = card.subspan(2 * keyLength);
    // Ties the signing key carried by the card to the expected host. Without it, a card signed by
    // any other key would pass the signature check below.
    if (!constantTimeEqual(crypto::sha256(signingKey), hostFingerprint)) throw AccountError::tampered();
    if (!crypto::isValidP256PublicKey(signingKey) || !crypto::isValidP256PublicKey(agreementKey))
        throw AccountError::tampered();
    if (!crypto::ecdsaP256Verify(signingKey, signature, message(hostFingerprint, agreementKey)))
        throw AccountError::tampered();
    return Bytes(agreementKey.begin(), agreementKey.end());
}

}  // namespace kelpo::HostCard
