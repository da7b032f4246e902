#pragma once
// Presence of known hosts: one relay query (role presence) per relay endpoint, and the state a host
// row shows from that answer, the account's view and any open remote window.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/connection/Relay.hpp"
#include "core/platform/Bytes.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;

namespace ViewerPresence {

/// The relay's answer for one host: 1 online, 2 not paired, anything else offline.
enum class State { online, offline, notPaired };

/// Maps a relay reply byte to a state.
State stateFromByte(uint8_t byte);

/// The registry value of an open remote window: active, or paused by another viewer.
struct Session {
    enum class Kind { paused, active };
    Kind kind = Kind::active;
    std::string pausedBy;

    static Session active() { return {Kind::active, {}}; }
    static Session paused(std::string by) { return {Kind::paused, std::move(by)}; }
    bool operator==(const Session&) const = default;
};

/// What a host row shows.
struct Row {
    enum class Kind { paused, checking, online, offline, revoked, unpaired, connected };
    Kind kind = Kind::checking;
    std::string pausedBy;

    bool operator==(const Row&) const = default;
};

/// Time limits of a presence query.
struct QueryLimits {
    RelayLimits relay{};
    /// The wait for the relay's answer (116) after the login.
    std::chrono::steady_clock::duration answer = std::chrono::seconds(15);
};

/// The relay's answer for each host, by fingerprint: one relay connection with role presence per relay
/// endpoint (host, port and pin), visited one after the other. A relay that cannot be reached, refuses,
/// stays silent or answers short costs only its own hosts' entries; nothing is thrown. Blocking; any thread.
/// A stop request ends the query at once, with the answers gathered so far.
std::map<Bytes, State> states(const KnownHost::List& hosts, const DeviceIdentity& identity,
                              const QueryLimits& limits = {}, std::stop_token stop = {});

/// The fingerprints whose state is online.
std::set<Bytes> online(const KnownHost::List& hosts, const DeviceIdentity& identity, const QueryLimits& limits = {});

/// The row of one host; first match wins: an open session, then "not yet checked", then the state.
Row row(bool checked, std::optional<State> state, bool inAccount, const std::optional<Session>& session);

}  // namespace ViewerPresence

}  // namespace kelpo
