#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "core/platform/ThreadReaper.hpp"
#include "support/ReaperJoins.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// A thread-local object whose destructor, run as its thread ends after its work has returned, waits
// until the test lets it go and then marks that it has run. Only a join waits for that part of a thread.
struct ThreadEnd {
    std::promise<void> reached;
    std::shared_future<void> release;
    bool done = false;  // written by the ending thread, read by the test after the wait with no lock
};

struct EndProbe {
    ThreadEnd* end = nullptr;
    ~EndProbe() {
        if (end == nullptr) return;
        end->reached.set_value();
        end->release.wait_for(10s);
        end->done = true;
    }
};

thread_local EndProbe endProbe;

}  // namespace

TEST(ThreadReaper, StartReturnsAtOnceAndTheWaitEndsOnlyOnceTheThreadIsJoined) {
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    test::ReaperJoins joined;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> worker;
    auto workerId = worker.get_future();
    ThreadReaper::start([released, &worker] {  // would block here if start joined
        worker.set_value(std::this_thread::get_id());
        released.wait();
    });
    const auto id = workerId.get();

    EXPECT_FALSE(ThreadReaper::waitForAll(50ms));
    EXPECT_FALSE(joined.contains(id));
    release.set_value();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    EXPECT_TRUE(joined.contains(id));
}

TEST(ThreadReaper, AThreadThatCannotBeCreatedIsNotWaitedFor) {
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    ThreadReaper::testing::setStartHook([] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
    bool ran = false;
    EXPECT_THROW(ThreadReaper::start([&ran] { ran = true; }), std::system_error);
    ThreadReaper::testing::setStartHook({});
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    EXPECT_FALSE(ran);

    // The reaper still starts and joins threads afterwards.
    std::promise<void> done;
    ThreadReaper::start([&done] { done.set_value(); });
    done.get_future().wait();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
}

TEST(ThreadReaper, TheWaitEndsOnlyOnceAThreadHasEndedCompletelyThreadLocalsIncluded) {
    enum class Handing { started, adopted };
    for (Handing handing : {Handing::started, Handing::adopted}) {
        SCOPED_TRACE(handing == Handing::started ? "started" : "adopted");
        ASSERT_TRUE(ThreadReaper::waitForAll(10s));
        std::promise<void> release;
        ThreadEnd end;
        end.release = release.get_future().share();
        std::future<void> reached = end.reached.get_future();

        std::jthread thread;
        if (handing == Handing::started) {
            ThreadReaper::start([&end] { endProbe.end = &end; });
        } else {
            // The thread hands itself over as its work ends, as a serial queue's worker does.
            std::promise<void> stored;
            thread = std::jthread([&thread, &end, handOver = stored.get_future()] {
                endProbe.end = &end;
                handOver.wait();
                ThreadReaper::adopt(std::move(thread));
            });
            stored.set_value();
        }
        ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);

        // The work has returned but the thread is still ending: a detached thread would count as gone.
        EXPECT_FALSE(ThreadReaper::waitForAll(100ms));
        release.set_value();
        EXPECT_TRUE(ThreadReaper::waitForAll(10s));
        EXPECT_TRUE(end.done);
    }
}

TEST(ThreadReaper, RemovingTheJoinedHookWaitsForACallUnderWayAndNoCallFollows) {
    // A test's recorder of joins is destroyed while the reaper may be calling it: removing the hook must
    // wait for that call, and the reaper must not call the removed hook for a later join.
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    std::atomic<bool> inCall = false;
    ThreadReaper::testing::setJoinedHook([&, released](std::thread::id) {
        if (calls++ == 0) {
            inCall = true;
            entered.set_value();
            released.wait();
            inCall = false;
        }
    });
    // A thread that ends after the removal is not reported to the removed hook.
    std::promise<void> secondGo;
    std::shared_future<void> secondMayEnd = secondGo.get_future().share();
    ThreadReaper::start([] {});
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    ThreadReaper::start([secondMayEnd] { secondMayEnd.wait(); });

    auto removed = std::async(std::launch::async, [] { ThreadReaper::testing::setJoinedHook({}); });
    EXPECT_EQ(removed.wait_for(200ms), std::future_status::timeout) << "removed while the hook still ran";
    release.set_value();
    ASSERT_EQ(removed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(inCall);
    secondGo.set_value();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    EXPECT_EQ(calls, 1);
}
