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
    void start(std::function<void()> work, bool awaited) {
        std::lock_guard guard(mutex_);
        startReaper();
        auto entry = threads_.emplace(threads_.end());
        entry->awaited = awaited;
        try {
            if (startHook_) startHook_();
            // The lock is held until the handle is stored, so the thread cannot report its end before that.
            entry->thread = std::jthread([this, entry, work = std::move(work)] {
                work();
                std::lock_guard ended(mutex_);
                finished_.push_back(entry);
                changed_.notify_all();
            });
        } catch (...) {
            threads_.erase(entry);
            throw;
        }
        if (awaited) ++awaitedLeft_;
    }

    void adopt(std::jthread thread) {
        std::lock_guard guard(mutex_);
        startReaper();
        // Ending already: the reaper's join waits for the rest of its work.
        finished_.push_back(threads_.insert(threads_.end(), Entry{std::move(thread), true}));
        ++awaitedLeft_;
        changed_.notify_all();
    }

    bool waitForAll(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return awaitedLeft_ == 0 && finished_.empty() && joining_ == 0; });
        return threads_.empty() && joining_ == 0;
    }

    void setStartHook(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        startHook_ = std::move(hook);
    }

    // Waits for a call of the old hook under way, so its owner may go once this returns.
    void setJoinedHook(std::function<void(std::thread::id)> hook) {
        std::lock_guard guard(hookMutex_);
        joinedHook_ = std::move(hook);
    }

private:
    struct Entry {
        std::jthread thread;
        bool awaited = true;
    };

    // Under the lock.
    void startReaper() {
        if (reaper_.joinable()) return;
        reaper_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "kelpo.reaper");
            reap();
        });
    }

    [[noreturn]] void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !finished_.empty(); });
            std::list<Entry> ended;
            for (auto entry : finished_) ended.splice(ended.end(), threads_, entry);
            finished_.clear();
            joining_ = ended.size();
            lock.unlock();
            size_t awaited = 0;
            for (auto& entry : ended) {
                const auto id = entry.thread.get_id();
                entry.thread.join();
                if (entry.awaited) ++awaited;
                std::lock_guard hook(hookMutex_);
                if (joinedHook_) joinedHook_(id);
            }
            ended.clear();
            lock.lock();
            joining_ = 0;
            awaitedLeft_ -= awaited;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    /// Threads started or adopted and not yet taken for joining.
    std::list<Entry> threads_;
    /// Entries of threads_ whose work has returned (or is ending, for adopted ones).
    std::vector<std::list<Entry>::iterator> finished_;
    /// Threads taken out of threads_ and being joined right now.
    size_t joining_ = 0;
    /// Awaited threads not yet joined.
    size_t awaitedLeft_ = 0;
    std::thread reaper_;
    std::function<void()> startHook_;
    /// Held while the joined hook is called or replaced; never with mutex_.
    std::mutex hookMutex_;
    std::function<void(std::thread::id)> joinedHook_;
};

Reaper& reaper() {
    // Never destroyed, on purpose (see the header).
    static Reaper* const instance = new Reaper;
    return *instance;
}

}  // namespace

void start(std::function<void()> work) { reaper().start(std::move(work), true); }

void startUnawaited(std::function<void()> work) { reaper().start(std::move(work), false); }

void adopt(std::jthread thread) { reaper().adopt(std::move(thread)); }

bool waitForAll(std::chrono::steady_clock::duration limit) { return reaper().waitForAll(limit); }

namespace testing {

void setStartHook(std::function<void()> hook) { reaper().setStartHook(std::move(hook)); }

void setJoinedHook(std::function<void(std::thread::id)> hook) { reaper().setJoinedHook(std::move(hook)); }

}  // namespace testing

}  // namespace kelpo::ThreadReaper
