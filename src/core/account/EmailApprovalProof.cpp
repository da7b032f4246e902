/*
 * Builds and opens the message by which a viewer proves to one host that it holds the approved
 * keys. seal and open must agree on the info bytes and on the 65 + 16 byte plaintext, or the proof
 * does not open.
 */
#include "core/account/EmailApprovalProof.hpp"

#include "core/connection/Errors.hpp"
#include "core/platform/Hpke.hpp"

namespace kelpo {

namespace {
constexpr size_t plaintextLength = 65 + 16;
}

Bytes EmailApprovalProof::info(ByteView hostFingerprint) {
    // Mixing in the fingerprint binds a proof to one host: another host derives different info and
    // cannot open it.
    Bytes out = bytesOf("KP1 email approval");
    out.insert(out.end(), hostFingerprint.begin(), hostFingerprint.end());
    return out;
}

Bytes EmailApprovalProof::seal(ByteView nonce, const DeviceIdentity& identity, ByteView hostAgreementKey,
                               ByteView hostFingerprint) {
    crypto::HpkeSender sender = identity.hpkeSender(hostAgreementKey, info(hostFingerprint));
    Bytes plaintext = identity.signingPublicKey();
    plaintext.insert(plaintext.end(), nonce.begin(), nonce.end());
    Bytes sealed = sender.seal(plaintext);
    wipe(plaintext);
    Bytes proof = sender.encapsulatedKey();
    proof.insert(proof.end(), sealed.begin(), sealed.end());
    return proof;
}

EmailApprovalProof::Opened EmailApprovalProof::open(ByteView proof, ByteView viewerAgreementKey,
                                                    const DeviceIdentity& identity, ByteView hostFingerprint) {
    // Guarantees that the 65-byte split below stays in range: the shortest input let through, 82
    // bytes, leaves 17 for the sealed part. A full proof has 65 + 97 = 162.
    if (proof.size() <= plaintextLength) throw DVError::handshake("short approval proof");
    const size_t encLength = crypto::hpke::encapsulatedKeyLength;
    crypto::HpkeRecipient recipient(proof.first(encLength), info(hostFingerprint), identity.agreementKey(),
                                    viewerAgreementKey);
    Bytes plaintext = recipient.open(proof.subspan(encLength));
    // Checked before splitting at 65, which would run past the end of a shorter plaintext.
    if (plaintext.size() != plaintextLength) {
        wipe(plaintext);
        throw DVError::handshake("bad approval proof");
    }
    Opened opened{Bytes(plaintext.begin(), plaintext.begin() + 65), Bytes(plaintext.begin() + 65, plaintext.end())};
    wipe(plaintext);
    return opened;
}

}  // namespace kelpo
