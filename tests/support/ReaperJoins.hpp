#pragma once
// Records which threads the thread reaper has joined while it lives (through the reaper's joined hook),
// so a test can wait for the join of one thread it knows.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/platform/ThreadReaper.hpp"

namespace kelpo::test {

class ReaperJoins {
public:
    ReaperJoins() {
        ThreadReaper::testing::setJoinedHook([this](std::thread::id id) {
            std::lock_guard lock(mutex_);
            joined_.insert(id);
            changed_.notify_all();
        });
    }
    ~ReaperJoins() { ThreadReaper::testing::setJoinedHook({}); }
    ReaperJoins(const ReaperJoins&) = delete;
    ReaperJoins& operator=(const ReaperJoins&) = delete;

    bool contains(std::thread::id id) const {
        std::lock_guard lock(mutex_);
        return joined_.count(id) != 0;
    }

    /// True once the thread `id` has been joined; false when `limit` passes first.
    bool waitFor(std::thread::id id, std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return joined_.count(id) != 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<std::thread::id> joined_;
};

}  // namespace kelpo::test
