#include <gtest/gtest.h>

#include "core/connection/Protocol.hpp"

using namespace kelpo;

TEST(Smoke, Builds) { EXPECT_EQ(frameMessage(7, Bytes{0xAA, 0xBB}), (Bytes{7, 0, 0, 0, 2, 0xAA, 0xBB})); }
