/*
 * Builds a two-way sealed channel over a framed connection and then seals and opens its records.
 * Viewer and host each contribute a fresh 32-byte nonce; both nonces and a direction label go into
 * the info of two HPKE contexts, one per direction. Each side pairs the sender of its own
 * direction with the recipient of the other in a SecureChannel. Sealing is serialised by a lock,
 * while opening takes none and relies on its caller for order.
 */
#include "core/connection/E2E.hpp"

#include "core/connection/HpkeInfo.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"

namespace kelpo {

SecureChannel::SecureChannel(crypto::HpkeSender sender, crypto::HpkeRecipient recipient)
    : sender_(std::move(sender)), recipient_(std::move(recipient)) {}

// The lock ends with the return, before the frame is sent. Threads that seal here and send on
// their own can swap two records on the way; sealAndEnqueue() closes that gap.
Bytes SecureChannel::seal(ByteView chunk) {
    std::lock_guard lock(sealLock_);
    return frameMessage(E2E::sealed, sender_.seal(chunk));
}

// Locks nest here: sealLock_ first, then the connection's mutex inside enqueue(). On an ended
// connection enqueue() drops the record, although it has been sealed.
void SecureChannel::sealAndEnqueue(FramedConnection& connection, ByteView chunk) {
    std::lock_guard lock(sealLock_);
    connection.enqueue(E2E::sealed, sender_.seal(chunk));
}

Bytes SecureChannel::open(ByteView payload) { return recipient_.open(payload); }

void SecureChannel::openInto(ByteView payload, Deframer& inner) {
    // Must come before the subtraction, which is unsigned: a 10-byte payload minus 16 would wrap
    // to a huge size.
    if (payload.size() < crypto::HpkeRecipient::overhead) throw CryptoError("HPKE record did not open");
    const size_t plain = payload.size() - crypto::HpkeRecipient::overhead;
    recipient_.openInto(payload, {}, inner.prepare(plain));
    inner.commit(plain);
}

namespace E2E {
namespace {

constexpr size_t nonceLength = 32;
// Both ends must pair the same label with the same direction, or the contexts won't match and
// records won't open.
constexpr std::string_view hostToViewer = "KP1 h2v";
constexpr std::string_view viewerToHost = "KP1 v2h";

}  // namespace

std::shared_ptr<SecureChannel> viewerHandshake(FramedConnection& connection, const DeviceIdentity& identity,
                                               ByteView hostAgreementKey, std::chrono::steady_clock::duration timeout) {
    if (!crypto::isValidP256PublicKey(hostAgreementKey)) throw CryptoError("invalid host agreement key");
    Bytes viewerNonce = randomBytes(nonceLength);
    ByteWriter hello;
    // 32 nonce bytes and 65 key bytes make the 97 that hostHandshake() insists on.
    hello.reserve(nonceLength + 65).bytes(viewerNonce).bytes(identity.agreementPublicKey());
    connection.send(frameMessage(helloViewer, hello.data));

    Bytes hostHello = connection.expect(helloHost, timeout);
    // Exactly 32 bytes is refused too, since it would leave an empty encapsulated key.
    if (hostHello.size() <= nonceLength) throw DVError::handshake("short host hello");
    ByteView hostNonce = ByteView(hostHello).first(nonceLength);
    ByteView hostEncapsulated = ByteView(hostHello).subspan(nonceLength);

    crypto::HpkeRecipient recipient(hostEncapsulated, hpkeInfo(hostToViewer, viewerNonce, hostNonce),
                                    identity.agreementKey(), hostAgreementKey);
    crypto::HpkeSender sender = identity.hpkeSender(hostAgreementKey, hpkeInfo(viewerToHost, viewerNonce, hostNonce));
    connection.send(frameMessage(finishViewer, sender.encapsulatedKey()));
    return std::make_shared<SecureChannel>(std::move(sender), std::move(recipient));
}

HostHandshake hostHandshake(FramedConnection& connection, const DeviceIdentity& identity,
                            const std::function<bool(ByteView viewerKey)>& isAuthorized,
                            std::chrono::steady_clock::duration timeout) {
    Bytes viewerHello = connection.expect(helloViewer, timeout);
    if (viewerHello.size() != nonceLength + 65) throw DVError::handshake("bad viewer hello");
    Bytes viewerNonce(viewerHello.begin(), viewerHello.begin() + nonceLength);
    Bytes viewerKey(viewerHello.begin() + nonceLength, viewerHello.end());
    if (!isAuthorized(viewerKey)) throw DVError::handshake("viewer key not authorized");
    if (!crypto::isValidP256PublicKey(viewerKey)) throw CryptoError("invalid viewer agreement key");

    Bytes hostNonce = randomBytes(nonceLength);
    crypto::HpkeSender sender = identity.hpkeSender(viewerKey, hpkeInfo(hostToViewer, viewerNonce, hostNonce));
    ByteWriter hello;
    hello.reserve(nonceLength + sender.encapsulatedKey().size()).bytes(hostNonce).bytes(sender.encapsulatedKey());
    connection.send(frameMessage(helloHost, hello.data));

    Bytes viewerEncapsulated = connection.expect(finishViewer, timeout);
    crypto::HpkeRecipient recipient(viewerEncapsulated, hpkeInfo(viewerToHost, viewerNonce, hostNonce),
                                    identity.agreementKey(), viewerKey);
    // Braced initialisers run left to right, and the recipient above has already used viewerKey,
    // so moving it out last is fine.
    return {std::make_shared<SecureChannel>(std::move(sender), std::move(recipient)), std::move(viewerKey)};
}

}  // namespace E2E
}  // namespace kelpo
