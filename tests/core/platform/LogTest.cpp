/*
 * Checks, in a child process that exits, that a sink installed beforehand still receives a
 * diagnostic logged after static objects are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/platform/Log.hpp"
#include "support/AfterExit.hpp"

using namespace kelpo;

TEST(Log, TheSinkStillTakesLinesInAnExitHandlerThatRunsWhileTheProcessEnds) {
    test::useFreshProcessesForDeathTests();
    EXPECT_EXIT(
        {
            auto lines = std::make_shared<std::atomic<int>>(0);
            test::exitAndCheckAfterStaticsAreDestroyed(
                [lines] { setLogSink([lines](std::string_view) { ++*lines; }); },
                [lines] {
                    // The count must be exactly one, so a lost line and a doubled line both fail.
                    logDiagnostic("a line from a thread that runs on");
                    return *lines == 1;
                });
        },
        ::testing::ExitedWithCode(0), "");
}
