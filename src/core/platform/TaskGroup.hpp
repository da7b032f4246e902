#pragma once
// Worker threads owned by one object: each task runs on its own thread with a stop token; finished
// threads are joined when the next task starts, and the destructor stops and joins all of them. Start
// and destroy from the owner's thread; a task must not destroy its own group.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelpo {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    /// Runs `work` on a new thread; `work` must not throw.
    void start(std::function<void(std::stop_token)> work);
    /// Asks every running task to stop; returns at once.
    void requestStop();

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace kelpo
