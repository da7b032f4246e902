/*
 * Keeps each task's thread listed until its flag says the work has returned; a later start or the
 * destructor then joins it.
 */
#include "core/platform/TaskGroup.hpp"

#include <atomic>

namespace kelpo {

TaskGroup::~TaskGroup() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    // All are asked before the first join, so they wind down side by side.
    for (Task& task : tasks) task.thread.request_stop();
    // Each jthread joins as the list goes.
}

void TaskGroup::start(std::function<void(std::stop_token)> work) {
    // Declared before the lock, so these threads are joined after the mutex is released.
    std::list<Task> finished;
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->finished->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{flag, std::jthread([flag, work = std::move(work)](std::stop_token stop) {
                              work(stop);
                              flag->store(true);
                          })});
}

void TaskGroup::requestStop() {
    std::lock_guard lock(mutex_);
    for (Task& task : tasks_) task.thread.request_stop();
}

}  // namespace kelpo
