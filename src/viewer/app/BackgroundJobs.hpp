#pragma once
// Blocking work the main-thread models start: one thread per job, each joined by this owner (finished
// jobs when the next one starts, the rest on destruction after a stop request). Main thread only.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace kelpo::viewer {

class BackgroundJobs {
public:
    BackgroundJobs() = default;
    /// Requests every job to stop and joins them all; a job inside a blocking call is waited for.
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    /// Runs `job` on a new thread; the returned source asks that job alone to stop.
    std::stop_source start(std::function<void(std::stop_token)> job);

    /// Jobs started and not yet joined.
    size_t count() const { return jobs_.size(); }

private:
    struct Job {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    void reap();

    std::vector<Job> jobs_;
};

}  // namespace kelpo::viewer
