/*
 * Checks when an email approval window counts as open, how its remaining seconds are rounded, when
 * approval is allowed, and how windows and durations turn into text and back. Nearly all cases are
 * built around one fixed instant and pass the time in question as an argument, so no result
 * depends on the running clock. The open check and the countdown run over one table because they
 * must agree on every row.
 */
#include "core/account/EmailApprovalWindow.hpp"

#include <gtest/gtest.h>

namespace kelpo {
namespace {

using namespace std::chrono_literals;

// A whole second, equal to 2023-11-15T12:00:00Z, which is the text the JSON case expects for it.
const TimePoint noon = TimePoint(std::chrono::seconds(1'700'049'600));

TEST(EmailApprovalWindow, StartsOnAWholeSecondForTheChosenDuration) {
    // The 700ms are cut off before the duration is added, so the end falls on a whole second too:
    // 12:00:00.7 gives 12:00:00 to 13:00:00.
    auto window = EmailApprovalWindow::starting(noon + 700ms, EmailApprovalDuration::hour);
    EXPECT_EQ(window.enabledAt, noon);
    EXPECT_EQ(window.until, noon + 1h);
    EXPECT_EQ(EmailApprovalWindow::starting(noon, EmailApprovalDuration::week).until, noon + 604'800s);
}

// A hand-edited file may hold any dates the reader takes, the earliest and the latest included.
TEST(EmailApprovalWindow, OpenFromEnabledAtUntilItsEndForAtMostSevenDays) {
    // Both dates lie within two seconds of the limits of a signed 64-bit nanosecond count. The
    // span between them, about 584 years, does not fit in such a count, so the seven-day check has
    // to cope with a plain subtraction overflowing.
    const TimePoint earliest = fromISODate("1677-09-21T00:12:44Z").value();
    const TimePoint latest = fromISODate("2262-04-11T23:47:15Z").value();
    struct Case {
        const char* name;
        EmailApprovalWindow window;
        TimePoint at;
        bool open;
    };
    const Case cases[] = {
        {"at enabledAt", {noon, noon + 1h}, noon, true},
        {"just before until", {noon, noon + 1h}, noon + 1h - 1ns, true},
        {"at until", {noon, noon + 1h}, noon + 1h, false},
        {"before enabledAt", {noon, noon + 1h}, noon - 1s, false},
        {"until equal to enabledAt", {noon, noon}, noon, false},
        {"until before enabledAt", {noon, noon - 1h}, noon - 30min, false},
        {"one second longer than seven days", {noon, noon + 604'801s}, noon + 1s, false},
        {"exactly seven days", {noon, noon + 604'800s}, noon + 1s, true},
        {"earliest to latest", {earliest, latest}, noon, false},
        {"latest to earliest", {latest, earliest}, noon, false},
        {"an hour before the latest", {latest - 1h, latest}, latest - 1s, true},
        {"an hour from the earliest", {earliest, earliest + 1h}, earliest, true},
        {"ending at the latest, asked at the earliest", {latest - 1h, latest}, earliest, false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(item.window.isOpen(item.at), item.open) << item.name;
        EXPECT_EQ(item.window.secondsLeft(item.at).has_value(), item.open) << item.name;
    }
}

TEST(EmailApprovalWindow, SecondsLeftRoundDownButNeverReachZeroWhileOpen) {
    EmailApprovalWindow window{noon, noon + 1h};
    EXPECT_EQ(window.secondsLeft(noon), 3600u);
    // With 400ms left, rounding down would give 0, which is raised to 1 while the window is open.
    // 1500ms gives 1 and 2500ms gives 2 by plain rounding down.
    EXPECT_EQ(window.secondsLeft(noon + 1h - 400ms), 1u);
    EXPECT_EQ(window.secondsLeft(noon + 1h - 1500ms), 1u);
    EXPECT_EQ(window.secondsLeft(noon + 1h - 2500ms), 2u);
    EXPECT_EQ(window.secondsLeft(noon + 1h), std::nullopt);
    EXPECT_EQ(window.secondsLeft(noon - 1s), std::nullopt);
}

TEST(EmailApprovalWindow, AllowedOnlyWithAnOpenWindowAPINAndTheServiceKey) {
    // Each refused case below changes a single input of the allowed one.
    EmailApprovalWindow window{noon, noon + 1h};
    EXPECT_TRUE(emailApprovalAllowed(window, noon, true, true));
    EXPECT_FALSE(emailApprovalAllowed(window, noon, false, true));
    EXPECT_FALSE(emailApprovalAllowed(window, noon, true, false));
    EXPECT_FALSE(emailApprovalAllowed(window, noon + 1h, true, true));
    EXPECT_FALSE(emailApprovalAllowed(std::nullopt, noon, true, true));
}

TEST(EmailApprovalDuration, RawValuesLabelsAndSeconds) {
    using namespace emailApprovalDuration;
    ASSERT_EQ(allCases.size(), 3u);
    const char* raw[] = {"1h", "24h", "7d"};
    const char* labels[] = {"1 hour", "24 hours", "7 days"};
    const int64_t seconds[] = {3'600, 86'400, 604'800};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rawValue(allCases[i]), raw[i]);
        EXPECT_EQ(fromRawValue(raw[i]), allCases[i]);
        EXPECT_EQ(label(allCases[i]), labels[i]);
        // The qualifier is needed because the local array named seconds hides the function.
        EXPECT_EQ(emailApprovalDuration::seconds(allCases[i]).count(), seconds[i]);
    }
    // Matching is exact: case and spaces count, and "1d" is no substitute for "24h".
    for (const char* other : {"", "1H", "24H", "7D", "1 h", "1d", "hour"}) EXPECT_EQ(fromRawValue(other), std::nullopt) << other;
}

TEST(EmailApprovalWindow, StoredAsEnabledAtAndUntil) {
    EmailApprovalWindow window{noon, noon + 1h};
    nlohmann::json json = window;
    EXPECT_EQ(json, nlohmann::json({{"enabledAt", "2023-11-15T12:00:00Z"}, {"until", "2023-11-15T13:00:00Z"}}));
    EXPECT_EQ(json.get<EmailApprovalWindow>(), window);
}

}  // namespace
}  // namespace kelpo
