#pragma once
// Host side: at most 10 PIN attempts from remote viewers in any rolling 24 hours, kept as a list of
// attempt dates the host application stores and passes in. Pure functions, safe from any thread.

#include <chrono>
#include <cstdint>
#include <vector>

namespace kelpo::RemotePINBudget {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int limit = 10;
/// Length of the rolling window, in seconds.
inline constexpr double window = 86'400.0;

/// The attempts younger than the window (a future date counts as live), in their order.
std::vector<TimePoint> live(const std::vector<TimePoint>& attempts, TimePoint now);
/// The live attempts number 10 or more.
bool exhausted(const std::vector<TimePoint>& attempts, TimePoint now);
/// Whole seconds, at least 60, until the oldest live attempt leaves the window.
int64_t lockSeconds(const std::vector<TimePoint>& attempts, TimePoint now);
/// Ten copies of the date: a budget spent from that moment for a full window.
std::vector<TimePoint> spent(TimePoint at);

}  // namespace kelpo::RemotePINBudget
