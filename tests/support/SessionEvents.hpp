#pragma once
// What a session test keeps of a viewer session: the main-thread executor the test pumps, every event
// delivered on it in order, waits on those events, and the end of a session that waits until its
// loop thread has let it go, so nothing outlives the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/session/ViewerSession.hpp"
#include "support/ManualExecutor.hpp"

namespace kelpo::test {

class SessionEvents {
public:
    template <class T>
    std::vector<T> eventsOf() const {
        std::vector<T> out;
        for (const auto& e : events)
            if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
        return out;
    }

    /// Pumps the main thread until `count` events of type T have come; false when `timeout` passes first.
    template <class T>
    bool waitForEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return main.pumpUntil([&] { return eventsOf<T>().size() >= count; }, timeout);
    }

    /// Pumps the main thread until `condition` holds, checking it at least every 10 ms.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            main.pumpUntil(condition, std::chrono::milliseconds(10));
            if (condition()) return true;
        }
        return condition();
    }

    /// Stops the session, lets go of it and waits until its loop thread has let it go as well.
    void endSession(std::shared_ptr<ViewerSession>& session) {
        if (!session) return;
        session->stop();
        std::weak_ptr<ViewerSession> gone = session;
        session.reset();
        EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, std::chrono::seconds(10)));
    }

    ManualExecutor main;
    std::vector<ViewerSession::Event> events;
};

}  // namespace kelpo::test
