/*
 * Carries a one-time code, a signing key and a name from a viewer to a host inside one HPKE
 * message. seal and open are mirror images: both feed info() to HPKE, which ties the message to
 * one host, and both rely on the same order of fields, so no lengths are sent. relayToken stands
 * apart and hashes the code under its own prefix. seal and open wipe their plaintext buffer once
 * it has been used.
 */
#include "core/connection/PairingProof.hpp"

#include <algorithm>

#include "core/connection/Errors.hpp"
#include "core/platform/Text.hpp"

namespace kelpo {

namespace {
constexpr size_t kCodeAndKeyLength = 16 + 65;
}

Bytes PairingProof::relayToken(ByteView code) {
    Bytes input = bytesOf("KP1 relay token");
    input.insert(input.end(), code.begin(), code.end());
    Bytes token = crypto::sha256(input);
    wipe(input);
    return token;
}

Bytes PairingProof::info(ByteView hostFingerprint) {
    Bytes out = bytesOf("KP1 pair");
    out.insert(out.end(), hostFingerprint.begin(), hostFingerprint.end());
    return out;
}

Bytes PairingProof::seal(ByteView code, std::string_view name, const DeviceIdentity& identity,
                         ByteView hostAgreementKey, ByteView hostFingerprint) {
    crypto::HpkeSender sender = identity.hpkeSender(hostAgreementKey, info(hostFingerprint));
    const size_t nameLength = std::min(name.size(), nameLimit);
    Bytes plaintext;
    // Reserving the full size keeps the inserts from reallocating, which would leave copies of the
    // code in freed memory that wipe() cannot reach.
    plaintext.reserve(code.size() + identity.signingPublicKey().size() + nameLength);
    plaintext.insert(plaintext.end(), code.begin(), code.end());
    plaintext.insert(plaintext.end(), identity.signingPublicKey().begin(), identity.signingPublicKey().end());
    plaintext.insert(plaintext.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(nameLength));
    Bytes sealed = sender.seal(plaintext);
    wipe(plaintext);

    Bytes proof = sender.encapsulatedKey();
    proof.insert(proof.end(), sealed.begin(), sealed.end());
    return proof;
}

PairingProof::Opened PairingProof::open(ByteView proof, ByteView viewerAgreementKey, const DeviceIdentity& identity,
                                        ByteView hostFingerprint) {
    if (proof.size() < minimumLength) throw DVError::handshake("short pairing proof");
    const size_t encLength = crypto::hpke::encapsulatedKeyLength;
    crypto::HpkeRecipient recipient(proof.first(encLength), info(hostFingerprint), identity.agreementKey(),
                                    viewerAgreementKey);
    Bytes plaintext = recipient.open(proof.subspan(encLength));
    if (plaintext.size() < kCodeAndKeyLength) {
        wipe(plaintext);
        throw DVError::handshake("short pairing proof");
    }
    Opened opened;
    // The split is fixed: bytes 0 to 15 are the code, 16 to 80 the signing key, and the name
    // starts at 81, so seal must be given a 16-byte code.
    opened.code.assign(plaintext.begin(), plaintext.begin() + 16);
    opened.signingKey.assign(plaintext.begin() + 16, plaintext.begin() + kCodeAndKeyLength);
    opened.name = decodeUTF8Lossy(ByteView(plaintext).subspan(kCodeAndKeyLength));
    wipe(plaintext);
    return opened;
}

}  // namespace kelpo
