/*
 * Checks that work posted from another thread stays queued until the main thread processes its Qt
 * events, and then runs there.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

#include "viewer/common/QtMainExecutor.hpp"

TEST(QtMainExecutor, RunsWorkFromAnotherThreadOnTheMainThreadNeverInline) {
    auto executor = kelpo::viewer::qtMainExecutor();
    std::thread::id ranOn;
    bool ran = false;
    std::thread poster([&] { executor([&] { ranOn = std::this_thread::get_id(); ran = true; }); });
    poster.join();
    // The poster is joined by now, so only inline execution could have set this.
    EXPECT_FALSE(ran);
    for (int i = 0; i < 100 && !ran; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}
