/*
 * Exercises net::lookUp when it is cancelled while its resolver is still blocked, and when its
 * helper thread cannot start. Each test first waits for ThreadReaper to be idle, so threads left
 * by earlier tests cannot affect the result. Each also installs a hook, the resolver or the
 * reaper's start hook, and puts an empty one back before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>

#include "core/platform/NameLookup.hpp"
#include "core/platform/ThreadReaper.hpp"
#include "support/OpenDescriptors.hpp"
#include "support/ReaperJoins.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

TEST(NameLookup, ALookupNobodyWaitsForAnyMoreDoesNotHoldTheReapersWait) {
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    test::ReaperJoins joined;
    // A resolver that answers only when the test lets it, as one waiting on a silent name server.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::promise<std::thread::id> resolving;
    auto resolver = resolving.get_future();
    net::testing::setResolver([answered, &resolving](const char*, const char*, const addrinfo*, addrinfo**) {
        resolving.set_value(std::this_thread::get_id());
        answered.wait();
        return EAI_NONAME;
    });
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    net::Waker cancel;
    // Notified before the call, so the lookup must end by cancellation even though its deadline is
    // unlimited.
    cancel.notify();
    try {
        net::lookUp("relay.example", 443, hints, net::Deadline::max(), cancel);
        ADD_FAILURE() << "the cancelled lookup returned";
    } catch (const net::NetworkError& error) {
        EXPECT_EQ(error.kind(), net::NetworkError::Kind::cancelled);
    }

    // Still running, so the wait reports it left, but without waiting out its limit for it.
    constexpr auto limit = 30s;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(ThreadReaper::waitForAll(limit));
    // Half of 30 s leaves a slow machine 15 s while still proving that the full limit was not
    // spent.
    EXPECT_LT(std::chrono::steady_clock::now() - before, limit / 2);

    net::testing::setResolver({});
    // The resolver writes to a local promise by reference, so the test must see that thread joined
    // before it returns.
    const auto lookupThread = resolver.get();
    answer.set_value();
    EXPECT_TRUE(joined.waitFor(lookupThread, 10s));
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
}

TEST(NameLookup, AHelperThreadThatCannotStartFailsTheLookupAndLeavesNoDescriptorOpen) {
    ASSERT_TRUE(ThreadReaper::waitForAll(10s));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    net::Waker cancel;
    // Counted after the Waker exists, so whatever it holds open appears in both counts.
    const size_t before = test::openDescriptors();
    // The EAGAIN thrown here must come back as the code of a NetworkError, not escape as a bare
    // system_error.
    ThreadReaper::testing::setStartHook([] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
    try {
        net::lookUp("relay.example", 443, hints, net::Deadline::max(), cancel);
        ADD_FAILURE() << "the lookup returned";
    } catch (const net::NetworkError& error) {
        EXPECT_EQ(error.kind(), net::NetworkError::Kind::failed);
        EXPECT_EQ(error.code(), EAGAIN);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a network error: " << error.what();
    }
    ThreadReaper::testing::setStartHook({});
    EXPECT_EQ(test::openDescriptors(), before);
}
