#pragma once
// Host side: the list of email approvals already used, which stops a document from being accepted twice.
// An entry stays live until 300 seconds after its approval's expiry; the host refuses new approvals
// while 64 entries are live. Values and pure functions, safe from any thread.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/trust/JSONValues.hpp"

namespace kelpo {

struct EmailApproval;

struct SeenApproval {
    /// The approval's nonce as 32 lower-case hex digits.
    std::string nonce;
    /// The approval's expiry.
    TimePoint expires;

    using List = std::vector<SeenApproval>;

    /// How long an entry stays live after its approval expired.
    static constexpr std::chrono::seconds keep{300};
    /// The number of live entries at which new approvals are refused.
    static constexpr size_t maxLive = 64;

    bool operator==(const SeenApproval&) const = default;

    /// The entries live at t (t earlier than expires + keep), in order.
    static List live(const List& list, TimePoint t);
    /// Whether an entry has exactly this nonce text.
    static bool contains(const List& list, const std::string& nonce);
    /// The entries live at t, followed by a new entry for the approval. Never refuses.
    static List recording(const List& list, const EmailApproval& approval, TimePoint t);
};

/// JSON {"nonce": text, "expires": ISO-8601}; reading throws nlohmann::json exceptions.
void to_json(nlohmann::json& out, const SeenApproval& seen);
void from_json(const nlohmann::json& in, SeenApproval& seen);

}  // namespace kelpo
