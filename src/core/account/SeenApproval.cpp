#include "core/account/SeenApproval.hpp"

#include <algorithm>

#include "core/account/EmailApproval.hpp"

namespace kelpo {

SeenApproval::List SeenApproval::live(const List& list, TimePoint t) {
    List result;
    std::copy_if(list.begin(), list.end(), std::back_inserter(result),
                 [&](const SeenApproval& entry) {
                     // expires + keep, saturated at the clock's end (a damaged file may hold its last date)
                     return entry.expires > TimePoint::max() - keep || entry.expires + keep > t;
                 });
    return result;
}

bool SeenApproval::contains(const List& list, const std::string& nonce) {
    return std::any_of(list.begin(), list.end(), [&](const SeenApproval& entry) { return entry.nonce == nonce; });
}

namespace {
// Unix seconds as a time point, held within what the clock can represent.
TimePoint dateOf(int64_t seconds) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
    return TimePoint(std::chrono::seconds(std::clamp<int64_t>(seconds, -limit, limit)));
}
}  // namespace

SeenApproval::List SeenApproval::recording(const List& list, const EmailApproval& approval, TimePoint t) {
    List result = live(list, t);
    result.push_back({approval.nonceHex(), dateOf(approval.expires)});
    return result;
}

void to_json(nlohmann::json& out, const SeenApproval& seen) {
    out = nlohmann::json::object();
    out["nonce"] = seen.nonce;
    out["expires"] = isoDate(seen.expires);
}

void from_json(const nlohmann::json& in, SeenApproval& seen) {
    seen.nonce = json::requiredString(in, "nonce");
    seen.expires = json::requiredDate(in, "expires");
}

}  // namespace kelpo
