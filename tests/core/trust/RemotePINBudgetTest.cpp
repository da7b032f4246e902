/*
 * Checks a limit of ten PIN attempts within a rolling 24 hours. The functions keep no state: the
 * caller passes the list of attempt times and the current time, and gets back the attempts that
 * still count, whether the limit is reached, and the seconds to wait.
 */
#include <gtest/gtest.h>

#include "core/trust/RemotePINBudget.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {
const RemotePINBudget::TimePoint t0 = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1);
}

TEST(RemotePINBudget, CountsAttemptsInsideTheRollingWindow) {
    std::vector<RemotePINBudget::TimePoint> attempts;
    EXPECT_TRUE(RemotePINBudget::live(attempts, t0).empty());
    EXPECT_FALSE(RemotePINBudget::exhausted(attempts, t0));
    EXPECT_EQ(RemotePINBudget::lockSeconds(attempts, t0), 60);

    // Nine recent attempts leave one free, and the tenth, an hour old, uses it up. That oldest one
    // leaves the window after 24 - 1 = 23 hours, which is the wait reported.
    for (int i = 0; i < 9; ++i) attempts.push_back(t0 - std::chrono::minutes(i));
    EXPECT_FALSE(RemotePINBudget::exhausted(attempts, t0));
    attempts.push_back(t0 - 1h);
    EXPECT_TRUE(RemotePINBudget::exhausted(attempts, t0));
    EXPECT_EQ(RemotePINBudget::lockSeconds(attempts, t0), 23 * 3600);

    // An attempt exactly 86,400 seconds old is already outside the window, so nine remain and the
    // budget is open again.
    attempts.back() = t0 - 86'400s;
    EXPECT_EQ(RemotePINBudget::live(attempts, t0).size(), 9u);
    EXPECT_FALSE(RemotePINBudget::exhausted(attempts, t0));
}

TEST(RemotePINBudget, LockSecondsRoundsUpAndNeverGoesBelowAMinute) {
    struct Case {
        std::chrono::milliseconds age;
        int64_t seconds;
    };
    // An age of 1 h 0.5 s leaves 82,799.5 seconds, rounded up to 82,800. Half a second left is
    // raised to 60. An attempt dated an hour ahead, as after a clock change, gives 25 hours.
    const Case cases[] = {
        {1h + 500ms, 23 * 3600}, {200ms, 86'400}, {86'400s - 500ms, 60}, {-1h, 25 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        EXPECT_EQ(RemotePINBudget::lockSeconds({t0 - c.age}, t0), c.seconds);
    }
}

TEST(RemotePINBudget, SpentBudgetLastsAFullWindow) {
    auto spent = RemotePINBudget::spent(t0);
    EXPECT_EQ(spent.size(), 10u);
    EXPECT_TRUE(RemotePINBudget::exhausted(spent, t0));
    EXPECT_EQ(RemotePINBudget::lockSeconds(spent, t0), 86'400);
    EXPECT_TRUE(RemotePINBudget::live(spent, t0 + 86'400s).empty());
    // Dates centuries apart do not overflow.
    EXPECT_FALSE(RemotePINBudget::exhausted(spent, RemotePINBudget::TimePoint::max()));
    EXPECT_TRUE(RemotePINBudget::exhausted(spent, RemotePINBudget::TimePoint::min()));
}
