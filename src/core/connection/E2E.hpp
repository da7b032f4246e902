#pragma once
// The end-to-end channel between a viewer and a host through the relay: a three-message handshake
// (50 viewer hello, 51 host hello, 52 viewer finish) that sets up one HPKE context per direction in
// authenticated mode, then sealed records (53) only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/connection/FramedConnection.hpp"
#include "core/connection/Protocol.hpp"
#include "core/platform/Bytes.hpp"
#include "core/platform/Hpke.hpp"

namespace kelpo {

class DeviceIdentity;

/// The sealing state of one connection: the sender context of this end's direction and the recipient
/// context of the other. Made only by the handshakes.
class SecureChannel {
public:
    SecureChannel(crypto::HpkeSender sender, crypto::HpkeRecipient recipient);

    /// One outer frame of type 53 holding `chunk` sealed (16 bytes longer than the chunk, plus the
    /// 5-byte header). Safe from any thread; each seal takes the next sequence number. Throws
    /// CryptoError when the sequence numbers are used up.
    Bytes seal(ByteView chunk);

    /// Seals `chunk` and enqueues the record on `connection` under the one seal lock, so records leave
    /// in sequence order whichever threads call. Never waits for the network. Any thread.
    void sealAndEnqueue(FramedConnection& connection, ByteView chunk);

    /// The plaintext of the payload of one record of type 53. Records must be opened in the order they
    /// arrived, by one caller at a time. Throws CryptoError when the record does not open (wrong keys,
    /// a changed byte, a record out of turn, fewer bytes than the tag).
    Bytes open(ByteView payload);
    /// Opens one record as open() does and appends its plaintext to `inner` in place, with no copy in
    /// between; nothing is appended when it throws.
    void openInto(ByteView payload, Deframer& inner);

private:
    std::mutex sealLock_;
    crypto::HpkeSender sender_;
    crypto::HpkeRecipient recipient_;
};

namespace E2E {

inline constexpr uint8_t helloViewer = 50;
inline constexpr uint8_t helloHost = 51;
inline constexpr uint8_t finishViewer = 52;
inline constexpr uint8_t sealed = 53;

/// Default limit of each handshake wait for the peer's next message.
inline constexpr std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(15);

/// The viewer's side, on a relay connection that has reported the session ready, with the host's
/// 65-byte agreement key as stored for it. Returns once frame 52 is sent; records may follow at once.
/// Throws CryptoError for an invalid host key (before anything is sent) or an unusable host
/// encapsulated key; DVError::handshake("short host hello") for a frame 51 of 32 bytes or fewer;
/// DVError::timeout when the host stays silent for `timeout`; the connection's errors of expect()
/// and send(). A host that does not hold the expected key is found out at the first record.
std::shared_ptr<SecureChannel> viewerHandshake(FramedConnection& connection, const DeviceIdentity& identity,
                                               ByteView hostAgreementKey,
                                               std::chrono::steady_clock::duration timeout = handshakeTimeout);

struct HostHandshake {
    std::shared_ptr<SecureChannel> channel;
    /// The viewer's 65-byte agreement key.
    Bytes viewerKey;
};

/// The host's side. `isAuthorized` sees the viewer's 65 key bytes (before they are checked as a point)
/// and is called at most once, synchronously. Throws DVError::handshake("bad viewer hello") for a
/// frame 50 that is not exactly 97 bytes, DVError::handshake("viewer key not authorized") when the
/// predicate answers false (no frame 51 is sent), CryptoError for an invalid viewer key or
/// encapsulated key, DVError::timeout when the viewer stays silent for `timeout` at either wait, and
/// the connection's errors.
HostHandshake hostHandshake(FramedConnection& connection, const DeviceIdentity& identity,
                            const std::function<bool(ByteView viewerKey)>& isAuthorized,
                            std::chrono::steady_clock::duration timeout = handshakeTimeout);

}  // namespace E2E
}  // namespace kelpo
