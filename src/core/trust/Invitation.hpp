#pragma once
// Host side: an invitation admits the first viewer that presents its one-time code through the relay
// within one day. The record, its stored JSON form and the operations on the host's list of them.
// Pure functions of their arguments (the current date is passed in), safe from any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/Bytes.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo {

struct Invitation {
    /// Seconds an invitation stays open.
    static constexpr double lifetime = 86'400.0;
    /// The most invitations announced to the relay at once.
    static constexpr int maxOpen = 2;

    /// 8 lower-case hex characters, for display and bookkeeping.
    std::string id;
    /// SHA-256 of the relay token of the invitation's code.
    Bytes tokenHash;
    /// Whole seconds.
    TimePoint created;
    TimePoint expires;

    using List = std::vector<Invitation>;

    bool operator==(const Invitation&) const = default;

    /// A new invitation for the code (not checked), created at `now` rounded down to a second;
    /// returns it with the code handed back unchanged.
    static std::pair<Invitation, Bytes> make(TimePoint now, Bytes code);
    /// SHA-256 of the code's relay token (32 bytes).
    static Bytes tokenHashFor(ByteView code);

    /// now >= created, now < expires, and expires at most one lifetime after now.
    bool isOpen(TimePoint now) const;
    /// Whole seconds until expiry, 0 to 86,400.
    uint32_t secondsLeft(TimePoint now) const;
    /// "23 h 59 min", "0 min".
    std::string timeLeftText(TimePoint now) const;

    // Operations on a list (the first argument), order kept.

    /// The open invitations.
    static List open(const List& list, TimePoint now);
    /// The first open invitation whose token hash is the code's (constant-time, whole list walked).
    static std::optional<Invitation> matching(const List& list, ByteView code, TimePoint now);
    /// The list without every invitation with the given one's token hash.
    static List removing(const List& list, const Invitation& invitation);
    /// The body of the relay message `invites`: tokenHash and 4-byte seconds left of the first two
    /// open invitations; empty when none is open.
    static Bytes relayPayload(const List& list, TimePoint now);
};

/// {"id", "tokenHash" (base64), "created", "expires" (ISO-8601)}: all written, all required.
void to_json(nlohmann::json& out, const Invitation& invitation);
void from_json(const nlohmann::json& in, Invitation& invitation);

}  // namespace kelpo
