#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "core/platform/ThreadReaper.hpp"
#include "support/ReaperJoins.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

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
