#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // Writes to a peer that has gone must fail with EPIPE, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
