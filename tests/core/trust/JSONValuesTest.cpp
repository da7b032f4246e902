/*
 * Checks that times are written as UTC text in whole seconds, rounded down, and that the reader
 * also takes fractions and numeric offsets but gives nothing for malformed text.
 */
#include <gtest/gtest.h>

#include "core/trust/JSONValues.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

TEST(ISODate, WritesUTCWholeSecondsAndReadsCommonVariants) {
    const TimePoint t = std::chrono::sys_days(std::chrono::year{2025} / 1 / 31) + 9h + 15min;
    EXPECT_EQ(isoDate(t), "2025-01-31T09:15:00Z");
    EXPECT_EQ(isoDate(t + 999ms), "2025-01-31T09:15:00Z");
    // Times before 1970 must work too.
    EXPECT_EQ(isoDate(TimePoint{} - 1s), "1969-12-31T23:59:59Z");
    EXPECT_EQ(fromISODate("2025-01-31T09:15:00Z"), t);
    EXPECT_EQ(fromISODate("2025-01-31T09:15:00.250Z"), t + 250ms);
    // The offset is subtracted: 10:15 at +01:00 is 09:15 UTC, and 08:45 at -00:30 is the same
    // moment.
    EXPECT_EQ(fromISODate("2025-01-31T10:15:00+01:00"), t);
    EXPECT_EQ(fromISODate("2025-01-31T08:45:00-00:30"), t);
}

TEST(ISODate, RefusesMalformedText) {
    // Includes well-formed text with impossible values: 2025 is no leap year, and hour 24 and
    // second 60 are out of range.
    const char* bad[] = {
        "",
        "2025-01-31",
        "2025-01-31T09:15:00",
        "2025-01-31 09:15:00Z",
        "2025-02-29T00:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-01-31T24:00:00Z",
        "2025-01-31T09:60:00Z",
        "2025-01-31T09:15:60Z",
        "2025-01-31T09:15:00.Z",
        "2025-01-31T09:15:00+1:00",
        "2025-01-31T09:15:00Zjunk",
        "+025-01-31T09:15:00Z",
        "9999-01-31T09:15:00Z",
        "2025-1-31T09:15:00Z",
    };
    for (const char* text : bad) EXPECT_EQ(fromISODate(text), std::nullopt) << text;
}
