#pragma once
// Host side: what the relay did with a request the host put to it under a 16-byte request id, read
// from the relay's pair-outcome message (126) and the pings (120) that answer the host's own.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/Bytes.hpp"

namespace kelpo {

/// The count of pings sent to the relay and not yet answered. Shared by the host's sending and
/// reading threads (hold it in a std::shared_ptr); every operation is safe from any thread.
class PendingPings {
public:
    /// Counts one ping sent.
    void sent();
    /// Counts one ping answered, never below 0; returns the new count.
    int answered();
    int count() const;

private:
    mutable std::mutex lock_;
    int count_ = 0;
};

struct PairOutcome {
    enum class Kind { refused, recorded, unconfirmed };

    Kind kind = Kind::unconfirmed;
    /// The relay's reason, for `refused` only.
    std::string reason;

    static PairOutcome refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
    static PairOutcome recorded() { return {Kind::recorded, {}}; }
    static PairOutcome unconfirmed() { return {Kind::unconfirmed, {}}; }

    bool operator==(const PairOutcome&) const = default;

    static constexpr uint8_t ping = 120;
    static constexpr uint8_t pairOutcome = 126;

    /// Reads one relay message against one pending request: a ping answers one of `pings` and gives
    /// `unconfirmed` when none is left; a 126 naming `requestID` gives `recorded` or `refused`.
    /// Absent when the message does not settle this request. Never throws.
    static std::optional<PairOutcome> read(uint8_t type, ByteView payload, ByteView requestID, PendingPings& pings);
};

}  // namespace kelpo
