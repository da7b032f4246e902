#include "core/trust/RemotePINBudget.hpp"

#include <algorithm>
#include <cmath>

namespace kelpo::RemotePINBudget {

namespace {
double ageSeconds(TimePoint attempt, TimePoint now) {
    // In floating seconds: a difference of far-apart dates would overflow the clock's integer ticks.
    return std::chrono::duration<double>(now.time_since_epoch()).count() -
           std::chrono::duration<double>(attempt.time_since_epoch()).count();
}
}  // namespace

std::vector<TimePoint> live(const std::vector<TimePoint>& attempts, TimePoint now) {
    std::vector<TimePoint> result;
    for (auto attempt : attempts) {
        if (ageSeconds(attempt, now) < window) result.push_back(attempt);
    }
    return result;
}

bool exhausted(const std::vector<TimePoint>& attempts, TimePoint now) {
    return live(attempts, now).size() > static_cast<size_t>(limit - 1);
}

int64_t lockSeconds(const std::vector<TimePoint>& attempts, TimePoint now) {
    auto current = live(attempts, now);
    if (current.empty()) return 60;
    auto oldest = *std::min_element(current.begin(), current.end());
    double left = std::ceil(window - ageSeconds(oldest, now));
    return left > 60 ? static_cast<int64_t>(left) : 60;
}

std::vector<TimePoint> spent(TimePoint at) { return std::vector<TimePoint>(limit, at); }

}  // namespace kelpo::RemotePINBudget
