/*
 * Decides from incoming relay messages how one pending request ended. A pair-outcome message
 * settles it by id, and otherwise the answer to the last outstanding ping settles it as
 * unconfirmed. Each ping must therefore be counted with sent, or an earlier answer ends the wait
 * too soon.
 */
#include "core/trust/PairOutcome.hpp"

#include <algorithm>

#include "core/platform/Text.hpp"

namespace kelpo {

void PendingPings::sent() {
    std::lock_guard guard(lock_);
    ++count_;
}

int PendingPings::answered() {
    std::lock_guard guard(lock_);
    count_ = std::max(0, count_ - 1);
    return count_;
}

int PendingPings::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::optional<PairOutcome> PairOutcome::read(uint8_t type, ByteView payload, ByteView requestID, PendingPings& pings) {
    if (type == ping) {
        // With two pings out, the first answer leaves 1 and settles nothing, while the second
        // leaves 0 and gives unconfirmed.
        if (pings.answered() == 0) return unconfirmed();
        return std::nullopt;
    }
    // 16 bytes of id and one status byte are the minimum. Any text after them is the reason.
    if (type != pairOutcome || payload.size() < 17) return std::nullopt;
    auto id = payload.first(16);
    if (!std::equal(id.begin(), id.end(), requestID.begin(), requestID.end())) return std::nullopt;
    if (payload[16] == 1) return recorded();
    std::string reason = decodeUTF8Lossy(payload.subspan(17));
    if (reason.empty()) reason = "the relay refused the device";
    return refused(std::move(reason));
}

}  // namespace kelpo
