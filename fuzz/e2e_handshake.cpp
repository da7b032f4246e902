// The end-to-end handshake as either end runs it against frames from the other (through the relay),
// then the opening of sealed records. Input: a byte choosing the end (even: viewer, odd: host), then
// the frames the peer sends.

#include <cstdlib>

#include "core/connection/E2E.hpp"
#include "core/connection/Errors.hpp"
#include "core/platform/Crypto.hpp"
#include "support/FixedIdentities.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool asHost = data[0] & 1;
    fuzz::FedConnection connection(ByteView(data + 1, size - 1), 4096, false);
    connection.settle();
    // Everything the peer sent is queued now, so a zero wait decides the same way in every run.
    const auto noWait = std::chrono::steady_clock::duration::zero();
    std::shared_ptr<SecureChannel> channel;
    try {
        if (asHost) {
            channel = E2E::hostHandshake(*connection, fuzz::hostIdentity(), [](ByteView) { return true; }, noWait).channel;
        } else {
            channel = E2E::viewerHandshake(*connection, fuzz::viewerIdentity(),
                                           fuzz::hostIdentity().agreementPublicKey(), noWait);
        }
        for (;;) {
            const Bytes record = connection->expect(E2E::sealed, noWait);
            try {
                (void)channel->open(record);
            } catch (const CryptoError&) {
            }
        }
    } catch (const DVError&) {
    } catch (const CryptoError&) {
    } catch (const ProtocolError&) {
    }
    return 0;
}
