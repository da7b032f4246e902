#include "core/platform/ThreadReaper.hpp"

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::ThreadReaper {

namespace {

class Reaper {
public:
    void start(std::function<void()> work) {
        std::lock_guard guard(mutex_);
        if (!reaper_.joinable()) {
            reaper_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "kelpo.reaper");
                reap();
            });
        }
        auto entry = threads_.emplace(threads_.end());
        // The lock is held until the handle is stored, so the thread cannot report its end before that.
        *entry = std::thread([this, entry, work = std::move(work)] {
            work();
            std::lock_guard ended(mutex_);
            finished_.push_back(entry);
            changed_.notify_all();
        });
    }

    bool waitForAll(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return threads_.empty() && joining_ == 0; });
    }

private:
    [[noreturn]] void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !finished_.empty(); });
            std::list<std::thread> ended;
            for (auto entry : finished_) ended.splice(ended.end(), threads_, entry);
            finished_.clear();
            joining_ = ended.size();
            lock.unlock();
            for (auto& thread : ended) thread.join();
            ended.clear();
            lock.lock();
            joining_ = 0;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    /// Threads started and not yet taken for joining.
    std::list<std::thread> threads_;
    /// Entries of threads_ whose work has returned.
    std::vector<std::list<std::thread>::iterator> finished_;
    /// Threads taken out of threads_ and being joined right now.
    size_t joining_ = 0;
    std::thread reaper_;
};

Reaper& reaper() {
    // Never destroyed, on purpose (see the header).
    static Reaper* const instance = new Reaper;
    return *instance;
}

}  // namespace

void start(std::function<void()> work) { reaper().start(std::move(work)); }

bool waitForAll(std::chrono::steady_clock::duration limit) { return reaper().waitForAll(limit); }

}  // namespace kelpo::ThreadReaper
