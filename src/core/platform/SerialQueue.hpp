#pragma once
// A serial worker: one named thread that runs submitted work items one at a time, in submission order.

#include <functional>
#include <memory>
#include <string>

namespace kelpo {

class SerialQueue {
public:
    /// Starts the worker thread. The operating system's thread name is the label cut to 15 bytes.
    explicit SerialQueue(std::string label);
    /// Work not yet started is discarded and the running item finishes. From any thread other than
    /// the worker this waits for the worker to end; from inside a work item the worker ends
    /// once that item returns, touching nothing of the owner, and the thread reaper joins it.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues work; returns at once. Safe from any thread, including the worker itself.
    void async(std::function<void()> work);
    /// Blocks until everything queued before the call has run. Safe from any thread but the worker
    /// (throws std::logic_error there).
    void sync();
    /// True on the worker thread.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace kelpo
