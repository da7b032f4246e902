#include "viewer/app/BackgroundJobs.hpp"

#include <algorithm>

namespace kelpo::viewer {

BackgroundJobs::~BackgroundJobs() {
    for (auto& job : jobs_) job.thread.request_stop();
    jobs_.clear();  // each jthread joins
}

std::stop_source BackgroundJobs::start(std::function<void(std::stop_token)> job) {
    reap();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), finished](std::stop_token stop) {
        job(stop);
        finished->store(true);
    });
    std::stop_source source = thread.get_stop_source();
    jobs_.push_back(Job{std::move(finished), std::move(thread)});
    return source;
}

void BackgroundJobs::reap() {
    std::erase_if(jobs_, [](const Job& job) { return job.finished->load(); });
}

}  // namespace kelpo::viewer
