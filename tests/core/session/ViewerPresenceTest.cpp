/*
 * Checks, without any connection, the two pure steps that turn a relay's answer into what a host's
 * row shows: the reply byte becomes a state, and the state is combined with the session and the
 * account into a row.
 */
#include <gtest/gtest.h>

#include "core/session/ViewerPresence.hpp"

using namespace kelpo;
using namespace kelpo::ViewerPresence;

// A session decides the row whatever the check says; without one, an unfinished check gives
// "checking" even if a state is already known. After that the state counts: notPaired becomes
// revoked for a host in the account and unpaired otherwise, and a missing state reads as offline.
TEST(ViewerPresence, RowFollowsSessionThenCheckThenState) {
    using K = Row::Kind;
    struct Case {
        bool checked;
        std::optional<State> state;
        bool inAccount;
        std::optional<Session> session;
        Row expected;
    };
    const Case cases[] = {
        {true, State::offline, false, Session::active(), {K::connected, {}}},
        {false, std::nullopt, false, Session::paused("Ann's Mac"), {K::paused, "Ann's Mac"}},
        {false, State::online, true, std::nullopt, {K::checking, {}}},
        {true, State::online, false, std::nullopt, {K::online, {}}},
        {true, State::notPaired, true, std::nullopt, {K::revoked, {}}},
        {true, State::notPaired, false, std::nullopt, {K::unpaired, {}}},
        {true, State::offline, true, std::nullopt, {K::offline, {}}},
        {true, std::nullopt, false, std::nullopt, {K::offline, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(row(c.checked, c.state, c.inAccount, c.session), c.expected);
}

// Byte 3 has no state of its own and falls back to offline, so an unknown answer never shows a
// host as online.
TEST(ViewerPresence, ReplyBytesMapToStates) {
    EXPECT_EQ(stateFromByte(1), State::online);
    EXPECT_EQ(stateFromByte(2), State::notPaired);
    EXPECT_EQ(stateFromByte(0), State::offline);
    EXPECT_EQ(stateFromByte(3), State::offline);
}
