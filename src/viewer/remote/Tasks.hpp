#pragma once
// Blocking work of a window model (uploads, listings, clipboard batches) on threads the model owns.
// Each task gets a stop token; destroying the group stops every task still running and joins it.

#include <functional>
#include <list>
#include <memory>
#include <atomic>
#include <stop_token>
#include <thread>

namespace kelpo::viewer {

class Tasks {
public:
    Tasks() = default;
    /// Stops every running task and joins it.
    ~Tasks() { stopAll(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    /// Runs `work` on a thread of its own; joins the threads of tasks already finished. Main thread.
    void run(std::function<void(std::stop_token)> work) {
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(Entry{std::jthread([work = std::move(work), done](std::stop_token stop) {
                                     work(stop);
                                     done->store(true);
                                 }),
                                 done});
    }
    /// Stops every running task and joins it. Main thread.
    void stopAll() {
        for (auto& entry : threads_) entry.thread.request_stop();
        threads_.clear();
    }
    /// Tasks started and not yet joined.
    size_t count() const { return threads_.size(); }

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap() {
        threads_.remove_if([](const Entry& entry) { return entry.done->load(); });
    }
    std::list<Entry> threads_;
};

}  // namespace kelpo::viewer
