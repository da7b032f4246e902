#pragma once
// Presence answers for the relay double: one state byte per queried fingerprint, read from a table
// that the test changes under its mutex (0 for a fingerprint the table does not hold).

#include <map>
#include <mutex>

#include "core/connection/Protocol.hpp"
#include "core/connection/Relay.hpp"
#include "support/LoopbackRelay.hpp"

namespace kelpo::test {

/// Makes `relay` answer presence queries from `answers`; both must outlive the relay's clients.
inline void answerPresenceFrom(LoopbackRelay& relay, std::mutex& mutex, const std::map<Bytes, uint8_t>& answers) {
    relay.onRole(RelayRole::presence, [&mutex, &answers](LoopbackRelay&, RelayClient& client) {
        Bytes answer;
        const Bytes& extra = client.login.extra;
        std::lock_guard lock(mutex);
        for (size_t i = 0; i + 32 <= extra.size(); i += 32) {
            auto found = answers.find(Bytes(extra.begin() + static_cast<long>(i), extra.begin() + static_cast<long>(i) + 32));
            answer.push_back(found == answers.end() ? 0 : found->second);
        }
        client.connection->send(frameMessage(RelayMessage::presence, answer));
    });
}

}  // namespace kelpo::test
