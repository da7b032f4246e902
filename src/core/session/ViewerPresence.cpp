/*
 * Asks relays for the state of known hosts and decides what a host's row shows. Hosts sharing a
 * relay endpoint go into one query made of their joined fingerprints, and reply byte i belongs to
 * member i, so the order must not change between the two. A group whose query fails is skipped and
 * adds no entries to the result.
 */
#include "core/session/ViewerPresence.hpp"

#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"

#include <algorithm>

namespace kelpo::ViewerPresence {

State stateFromByte(uint8_t byte) {
    switch (byte) {
    case 1: return State::online;
    case 2: return State::notPaired;
    default: return State::offline;
    }
}

std::map<Bytes, State> states(const KnownHost::List& hosts, const DeviceIdentity& identity,
                              const QueryLimits& limits, std::stop_token stop) {
    // Group by relay endpoint (host, port and pin), keeping the hosts' order within each group, so that
    // every host's own pin is checked.
    std::vector<std::pair<RelayEndpoint, std::vector<const KnownHost*>>> groups;
    // The groups hold pointers into the caller's list, which must stay unchanged until the query
    // ends.
    for (const auto& host : hosts) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == host.relay; });
        if (it == groups.end()) {
            groups.push_back({host.relay, {&host}});
        } else {
            it->second.push_back(&host);
        }
    }
    std::map<Bytes, State> result;
    for (const auto& [endpoint, members] : groups) {
        if (stop.stop_requested()) break;
        Bytes extra;
        for (const auto* host : members) extra.insert(extra.end(), host->hostFingerprint.begin(), host->hostFingerprint.end());
        std::shared_ptr<FramedConnection> connection;
        try {
            connection = Relay::connect(endpoint, identity, RelayRole::presence, extra, limits.relay, stop);
        } catch (const std::exception&) {
            continue;
        }
        Bytes answer;
        try {
            // Closing the connection carries a stop request into the wait for the answer. The
            // callback refers to the local pointer and is gone before the close below.
            std::stop_callback closeOnStop(stop, [&connection] { connection->close(); });
            answer = connection->expect(RelayMessage::presence, limits.answer);
        } catch (const std::exception&) {
            connection->close();
            continue;
        }
        // Bounded by both sizes: three members and a two-byte answer fill the first two entries,
        // and surplus bytes are ignored.
        for (size_t i = 0; i < members.size() && i < answer.size(); ++i) {
            result[members[i]->hostFingerprint] = stateFromByte(answer[i]);
        }
        connection->close();
    }
    return result;
}

std::set<Bytes> online(const KnownHost::List& hosts, const DeviceIdentity& identity, const QueryLimits& limits) {
    std::set<Bytes> out;
    for (const auto& [fingerprint, state] : states(hosts, identity, limits)) {
        if (state == State::online) out.insert(fingerprint);
    }
    return out;
}

Row row(bool checked, std::optional<State> state, bool inAccount, const std::optional<Session>& session) {
    if (session) {
        if (session->kind == Session::Kind::active) return {Row::Kind::connected, {}};
        return {Row::Kind::paused, session->pausedBy};
    }
    if (!checked) return {Row::Kind::checking, {}};
    if (state == State::online) return {Row::Kind::online, {}};
    // The same relay answer reads as revoked for a host in the account and as unpaired otherwise.
    // An empty state matches neither comparison and ends as offline.
    if (state == State::notPaired) return {inAccount ? Row::Kind::revoked : Row::Kind::unpaired, {}};
    return {Row::Kind::offline, {}};
}

}  // namespace kelpo::ViewerPresence
