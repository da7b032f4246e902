// Frames: the Deframer and the framed connection's own splitting of received bytes must agree on every
// byte stream, whatever the read sizes: the same frames in order, and the same refusal of a header over
// the size limit.

#include <cstdlib>

#include "core/connection/Errors.hpp"
#include "core/connection/Protocol.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the read size (0: everything at once); the rest is the stream.
    const size_t chunk = data[0] == 0 ? size : data[0];
    const ByteView stream(data + 1, size - 1);

    std::vector<Frame> expected;
    bool expectedTooLarge = false;
    Deframer deframer;
    try {
        for (size_t at = 0; at < stream.size(); at += chunk) {
            deframer.push(stream.subspan(at, std::min(chunk, stream.size() - at)));
            while (auto frame = deframer.next()) expected.push_back(std::move(*frame));
        }
    } catch (const ProtocolError& error) {
        if (error.kind() != ProtocolError::Kind::messageTooLarge) std::abort();
        expectedTooLarge = true;
    }

    fuzz::FedConnection connection(stream, chunk, true);
    std::vector<Frame> received;
    bool tooLarge = false;
    try {
        for (;;) received.push_back(connection->receive());
    } catch (const ProtocolError& error) {
        if (error.kind() != ProtocolError::Kind::messageTooLarge) std::abort();
        tooLarge = true;
    } catch (const DVError& error) {
        if (error.kind() != DVError::Kind::closed) std::abort();
    }

    if (tooLarge != expectedTooLarge || received.size() != expected.size()) std::abort();
    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i].type != expected[i].type || received[i].payload != expected[i].payload) std::abort();
    }
    return 0;
}
