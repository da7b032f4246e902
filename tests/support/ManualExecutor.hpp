#pragma once
// A main-thread executor for tests: work posted from any thread waits in a queue until the test
// thread pumps it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/platform/MainExecutor.hpp"

namespace kelpo::test {

class ManualExecutor {
public:
    /// The executor to inject; it refers to this object, which must outlive its users' posts.
    MainExecutor executor() {
        return [this](std::function<void()> work) { post(std::move(work)); };
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_all();
    }

    /// Runs everything queued now; returns how many items ran.
    int pump() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++ran;
        }
    }

    /// Waits until some work is queued, without running it; false when the timeout passes first.
    bool waitForWork(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    }

    /// Pumps until `done()` holds or the timeout passes; returns `done()`.
    template <class Predicate>
    bool pumpUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
                lock.unlock();
                pump();
                return done();
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace kelpo::test
