#include "core/platform/SerialQueue.hpp"

#include "core/platform/ThreadReaper.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelpo {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
    std::jthread thread;
    std::thread::id id;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::promise<void> named;
    auto ready = named.get_future();
    // The worker owns a reference to the state, so it outlives an owner destroyed from inside a work item.
    state_->thread = std::jthread([state = state_, name = label_.substr(0, 15), &named] {
        pthread_setname_np(pthread_self(), name.c_str());
        named.set_value();
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
            if (state->stopping) return;
            auto item = std::move(state->work.front());
            state->work.pop_front();
            lock.unlock();
            item();
            // Destroying the item may destroy the queue's owner (and so run ~SerialQueue on this thread).
            item = nullptr;
            lock.lock();
        }
    });
    state_->id = state_->thread.get_id();
    ready.wait();
}

SerialQueue::~SerialQueue() {
    std::deque<std::function<void()>> discarded;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        discarded.swap(state_->work);
    }
    state_->wake.notify_all();
    // Destroyed outside the lock: their captures may own other queues.
    discarded.clear();
    if (isCurrent()) {
        // The worker ends once the running item returns; the thread reaper joins it then.
        ThreadReaper::adopt(std::move(state_->thread));
    } else {
        state_->thread.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync() {
    if (isCurrent()) throw std::logic_error("SerialQueue::sync on its own worker");
    // Shared, so a queue destroyed meanwhile breaks the promise and ends the wait.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->work.push_back([done] { done->set_value(); });
    }
    state_->wake.notify_one();
    finished.wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->id; }

}  // namespace kelpo
