// Trust messages inside a session: the connection-PIN answer (71) and verdict (72), the added-devices
// notice (90) with the banner made from it, and a grant (60) with its result (61), the grant taken into
// a host's list. Input: a selector byte, then the payload. Whatever decodes must survive its own
// encoder unchanged.

#include <algorithm>
#include <cstdlib>

#include "core/trust/AddedDevices.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/GrantMessage.hpp"

using namespace kelpo;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

ByteView payloadOf(const Bytes& frame) { return ByteView(frame).subspan(5); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ByteView payload(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        const std::string pin = ConnectionPIN::decodeAnswer(payload);
        if (pin.size() <= static_cast<size_t>(ConnectionPIN::answerLength)) {
            check(ConnectionPIN::decodeAnswer(payloadOf(ConnectionPIN::encodeAnswer(pin))) == pin);
        }
        break;
    }
    case 1:
        if (auto result = ConnectionPIN::decodeResult(payload)) {
            check(result->attemptsLeft >= 0 && result->attemptsLeft <= 255);
            check(result->lockSeconds >= 0 && result->lockSeconds <= 65'535);
            const Bytes frame = ConnectionPIN::encodeResult(result->ok, result->attemptsLeft, result->lockSeconds);
            check(ConnectionPIN::decodeResult(payloadOf(frame)) == result);
        }
        break;
    case 3:
        if (auto grant = GrantMessage::decode(payload)) {
            check(grant->signingKey.size() == 65 && grant->agreementKey.size() == 65);
            const Bytes frame = grant->encoded();
            if (grant->name.size() <= 64 && !grant->name.empty()) check(GrantMessage::decode(payloadOf(frame)) == grant);
            const AuthorizedViewer::List list{AuthorizedViewer::fromGrant(*grant, std::nullopt)};
            (void)AuthorizedViewer::granting(list, *grant, Bytes(32, 1));
        }
        break;
    case 4:
        if (auto result = GrantMessage::decodeResult(payload)) {
            check(GrantMessage::decodeResult(payloadOf(GrantMessage::encodeResult(result->ok, result->reason))) == result);
        }
        break;
    default:
        if (auto entries = AddedDevices::decode(payload)) {
            check(entries->size() <= static_cast<size_t>(AddedDevices::maxEntries));
            (void)AddedDevices::banner("Mac", *entries);
            // Invalid UTF-8 grows when replaced, so only names that still fit the notice come back whole.
            const bool fit = std::all_of(entries->begin(), entries->end(), [](const auto& e) { return e.name.size() <= 64; });
            if (fit) check(AddedDevices::decode(payloadOf(AddedDevices::encode(*entries))) == entries);
        }
        break;
    }
    return 0;
}
