/*
 * Pins down the order rules of SessionStack: sessions are kept from oldest to newest, and the last
 * one is active. push and claim return the session that loses its place, remove returns the one
 * that takes over, and null means nobody is affected. The fixture gives each test three sessions
 * and an empty stack.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/connection/SessionStack.hpp"

using namespace kelpo;

namespace {

struct Viewer {
    std::string name;
};

using Stack = SessionStack<Viewer>;
using Ptr = std::shared_ptr<Viewer>;

class SessionStackTest : public ::testing::Test {
protected:
    Ptr a = std::make_shared<Viewer>(Viewer{"a"});
    Ptr b = std::make_shared<Viewer>(Viewer{"b"});
    Ptr c = std::make_shared<Viewer>(Viewer{"c"});
    Stack stack;
};

}  // namespace

TEST_F(SessionStackTest, PushMakesTheNewestActiveAndReturnsTheOneItDisplaces) {
    EXPECT_TRUE(stack.isEmpty());
    EXPECT_EQ(stack.active(), nullptr);

    EXPECT_EQ(stack.push(a), nullptr);
    EXPECT_TRUE(stack.isActive(a));

    EXPECT_EQ(stack.push(b), a);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{a, b}));

    // Pushing a waiting session moves it to the end instead of adding it twice: {a, b} becomes {b,
    // a}.
    EXPECT_EQ(stack.push(a), b);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{b, a}));
}

TEST_F(SessionStackTest, PushingTheActiveSessionReturnsNothingAndChangesNothing) {
    stack.push(a);
    stack.push(b);
    EXPECT_EQ(stack.push(b), nullptr);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{a, b}));
}

TEST_F(SessionStackTest, RemovingTheActiveSessionReturnsTheOneToResume) {
    stack.push(a);
    stack.push(b);
    EXPECT_EQ(stack.remove(b), a);
    EXPECT_TRUE(stack.isActive(a));

    EXPECT_EQ(stack.remove(a), nullptr);
    EXPECT_TRUE(stack.isEmpty());
}

TEST_F(SessionStackTest, RemovingAWaitingOrUnknownSessionResumesNobody) {
    stack.push(a);
    stack.push(b);
    EXPECT_EQ(stack.remove(c), nullptr);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{a, b}));

    // Here a waits below b, so its removal leaves b active and there is nobody to resume.
    EXPECT_EQ(stack.remove(a), nullptr);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{b}));
    EXPECT_TRUE(stack.isActive(b));
}

TEST_F(SessionStackTest, ClaimDisplacesTheActiveSessionOnlyForAWaitingOne) {
    stack.push(a);
    stack.push(b);
    EXPECT_EQ(stack.claim(a), b);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{b, a}));

    // By now a is active and c was not pushed, so neither claim changes anything; unlike push,
    // claim does not add an unknown session.
    EXPECT_EQ(stack.claim(a), nullptr);
    EXPECT_EQ(stack.claim(c), nullptr);
    EXPECT_EQ(stack.sessions(), (std::vector<Ptr>{b, a}));
}

TEST_F(SessionStackTest, SessionsWithEqualContentsAreDistinctEntries) {
    // Same name, different object: entries are compared by pointer, so the twin displaces a
    // instead of counting as a repeat.
    auto twin = std::make_shared<Viewer>(Viewer{"a"});
    stack.push(a);
    EXPECT_EQ(stack.push(twin), a);
    EXPECT_EQ(stack.sessions().size(), 2u);
    EXPECT_FALSE(stack.isActive(a));
}
