#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/platform/ThreadReaper.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST(ThreadReaper, StartReturnsAtOnceAndTheWaitEndsOnlyOnceTheThreadIsJoined) {
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    const size_t before = threadCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ThreadReaper::start([released] { released.wait(); });  // would block here if start joined

    EXPECT_FALSE(ThreadReaper::waitForAll(50ms));
    release.set_value();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    // The reaper's own thread may be new; the worker itself is gone, not merely finished.
    EXPECT_LE(threadCount(), before + 1);
}
