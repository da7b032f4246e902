/*
 * Checks that SerialQueue runs its work in order on one named thread, and what happens to the
 * worker and the waiting items when the queue is destroyed. Promises and futures fix the order of
 * events between the test and the worker. ThreadReaper shows whether a worker that outlived its
 * queue has been joined.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/platform/SerialQueue.hpp"
#include "core/platform/ThreadReaper.hpp"
#include "support/ReaperJoins.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOnItsOwnNamedThread) {
    SerialQueue queue("kelpo.audio.play");
    std::vector<int> order;
    std::thread::id worker;
    char name[16] = {};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
            pthread_getname_np(pthread_self(), name, sizeof name);
        });
    }
    // The items write to plain locals without a lock, so these may be read only after sync has
    // waited for the queued work.
    queue.sync();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_STREQ(name, "kelpo.audio.pla");  // the system keeps 15 bytes
    EXPECT_FALSE(queue.isCurrent());
    // A sync from the queue's own worker would wait for itself, so it must throw. The worker
    // catches that and fulfils the promise, and only then does the test thread throw the
    // logic_error that EXPECT_THROW sees. Without the refusal nothing is thrown here and the
    // expectation fails.
    EXPECT_THROW(
        {
            std::promise<void> thrown;
            queue.async([&] {
                try {
                    queue.sync();
                } catch (const std::logic_error&) {
                    thrown.set_value();
                    return;
                }
            });
            if (thrown.get_future().wait_for(5s) == std::future_status::ready) throw std::logic_error("refused");
        },
        std::logic_error);
}

TEST(SerialQueue, OwnerReleasedFromItsOwnWorkEndsCleanlyAndItsWorkerIsJoined) {
    struct Owner {
        SerialQueue queue{"test.owner"};
    };
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    test::ReaperJoins joined;
    auto owner = std::make_shared<Owner>();
    std::promise<std::thread::id> released;
    auto worker = released.get_future();
    std::promise<void> finish, ownerReleased;
    owner->queue.async([keep = owner, &released, finishing = finish.get_future().share(),
                        alone = ownerReleased.get_future().share()]() mutable {
        // Holds the item back until the test has dropped its own reference; otherwise the reset
        // below might not destroy the queue.
        alone.wait();
        keep.reset();  // the last reference: the queue is destroyed on its own worker
        released.set_value(std::this_thread::get_id());
        // Keeps the worker alive after its queue is gone, so the 50 ms wait has a running thread
        // to report.
        finishing.wait();
    });
    owner.reset();
    ownerReleased.set_value();
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    const auto id = worker.get();
    // The worker outlives its queue, and the quit's wait still counts it until it has been joined.
    EXPECT_FALSE(ThreadReaper::waitForAll(50ms));
    finish.set_value();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    EXPECT_TRUE(joined.contains(id));
}

TEST(SerialQueue, DestructionDiscardsWorkNotYetStarted) {
    struct OpensOnDestruction {
        std::promise<void>& gate;
        ~OpensOnDestruction() { gate.set_value(); }
    };
    std::atomic<int> ran = 0;
    std::promise<void> release;
    {
        SerialQueue queue("test.discard");
        std::promise<void> started;
        queue.async([&, gate = release.get_future().share()] {
            started.set_value();
            gate.wait();
            ++ran;
        });
        // The ten waiting items share this object, so the gate opens when the last of them is
        // destroyed, without any having run.
        auto opener = std::make_shared<OpensOnDestruction>(release);
        for (int i = 0; i < 10; ++i) queue.async([&ran, opener] { ran += 100; });
        opener.reset();
        // The first item must already be running when the queue is destroyed, or it could be
        // discarded with the rest and the count would be 0.
        started.get_future().wait();
    }  // discarding the waiting items opens the gate of the running one
    // The 1 comes from the running item, which the destructor waited for; each discarded item
    // would have added 100.
    EXPECT_EQ(ran.load(), 1);
}
