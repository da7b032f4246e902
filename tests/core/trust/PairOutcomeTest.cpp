/*
 * Checks how PairOutcome::read turns a relay message number and payload into an outcome, with
 * PendingPings as the shared count of unanswered pings. Message 126 is matched against the
 * request's own id and leaves the count alone. Message 120 answers a ping and ends in unconfirmed
 * once no ping is outstanding.
 */
#include <gtest/gtest.h>

#include "core/trust/PairOutcome.hpp"

using namespace kelpo;

namespace {
Bytes outcome(const Bytes& id, uint8_t status, std::string_view reason = {}) {
    Bytes payload = id;
    payload.push_back(status);
    payload.insert(payload.end(), reason.begin(), reason.end());
    return payload;
}
}  // namespace

TEST(PairOutcome, ReadsOutcomesOfItsOwnRequest) {
    const Bytes id(16, 0xAB);
    PendingPings pings;
    pings.sent();
    struct Case {
        Bytes payload;
        std::optional<PairOutcome> expected;
    };
    // A payload is the 16-byte id, a status byte and optional text. Status 1 means recorded and
    // drops its text; 0 and 2 refuse with the text, or with a default when there is none. A byte
    // that is not valid UTF-8 comes back as U+FFFD.
    const Case cases[] = {
        {outcome(id, 1), PairOutcome::recorded()},
        {outcome(id, 1, "ignored"), PairOutcome::recorded()},
        {outcome(id, 0), PairOutcome::refused("the relay refused the device")},
        {outcome(id, 2, "quota full"), PairOutcome::refused("quota full")},
        {outcome(id, 0, "bad \xFF"), PairOutcome::refused("bad \xEF\xBF\xBD")},
        {Bytes(16, 0xAB), std::nullopt},
        {outcome(Bytes(16, 0xAC), 1), std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PairOutcome::read(126, c.payload, id, pings), c.expected);
    EXPECT_EQ(PairOutcome::read(126, outcome(id, 1), Bytes(15, 0xAB), pings), std::nullopt);
    EXPECT_EQ(PairOutcome::read(114, outcome(id, 1), id, pings), std::nullopt);
    EXPECT_EQ(pings.count(), 1);
}

TEST(PairOutcome, LastPingAnsweredLeavesTheRequestUnconfirmed) {
    PendingPings pings;
    const Bytes id(16, 1);
    EXPECT_EQ(PairOutcome::read(120, {}, id, pings), PairOutcome::unconfirmed());
    EXPECT_EQ(pings.count(), 0);
    pings.sent();
    pings.sent();
    // With two pings out, the first answer lowers the count to 1 and decides nothing. The second
    // reaches 0, and a further answer stays there instead of wrapping round.
    EXPECT_EQ(PairOutcome::read(120, Bytes{9, 9}, id, pings), std::nullopt);
    EXPECT_EQ(pings.count(), 1);
    EXPECT_EQ(PairOutcome::read(120, {}, id, pings), PairOutcome::unconfirmed());
    EXPECT_EQ(PairOutcome::read(120, {}, id, pings), PairOutcome::unconfirmed());
    EXPECT_EQ(pings.count(), 0);
}
