#include <gtest/gtest.h>

#include <future>

#include "core/platform/UdpSocket.hpp"
#include "support/OpenDescriptors.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

TEST(UdpSocket, CarriesADatagramWithItsSenderOnLoopback) {
    auto a = UdpSocket::open("127.0.0.1");
    auto b = UdpSocket::open("127.0.0.1");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->sendTo(Bytes{1, 2, 3}, {"127.0.0.1", b->localPort()}));
    const auto got = b->receive(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(got->from, (UdpEndpoint{"127.0.0.1", a->localPort()}));
    EXPECT_FALSE(a->sendTo(Bytes{1}, {"not an address", b->localPort()}));
}

TEST(UdpSocket, CloseWakesAWaitingReceiveAndKeepsTheDescriptorUntilTheLastHolderLetsGo) {
    const size_t before = test::openDescriptors();
    auto socket = UdpSocket::open("127.0.0.1");
    ASSERT_NE(socket, nullptr);
    const size_t open = test::openDescriptors();

    // The receiving thread holds its own reference, as an operation in flight does.
    auto waiting = std::async(std::launch::async, [holder = socket] { return holder->receive(60s); });
    socket->close();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);

    // Closed but still held: the descriptor number cannot be handed to anyone else yet.
    EXPECT_EQ(test::openDescriptors(), open);
    EXPECT_FALSE(socket->sendTo(Bytes{1}, {"127.0.0.1", 9}));
    EXPECT_EQ(socket->receive(0ms), std::nullopt);

    socket.reset();
    EXPECT_EQ(test::openDescriptors(), before);
}

TEST(UdpSocket, OpenFailsForAnInvalidOrTakenAddress) {
    EXPECT_EQ(UdpSocket::open("127.0.0.300"), nullptr);
    auto first = UdpSocket::open("127.0.0.1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(UdpSocket::open("127.0.0.1", first->localPort()), nullptr);
}

TEST(UdpSocket, NameLookupEndsAtOnceWhenStopped) {
    EXPECT_TRUE(resolveUdp4("localhost", 443).has_value());
    std::stop_source stop;
    stop.request_stop();
    // Only the wait is cut short; an address literal needs no lookup and is still read.
    EXPECT_FALSE(resolveUdp4("localhost", 443, stop.get_token()).has_value());
    EXPECT_EQ(resolveUdp4("127.0.0.1", 443, stop.get_token()), (UdpEndpoint{"127.0.0.1", 443}));
}
