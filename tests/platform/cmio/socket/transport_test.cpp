#include "platform/cmio/socket/transport.h"

#include <gtest/gtest.h>

namespace corvane::cmio::socket {
namespace {

std::vector<std::uint8_t> packetOf(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

TEST(Transport, SendPacketsKeepsOrderAndBoundaries) {
    UniqueFd a, b;
    ASSERT_TRUE(makeSocketPair(a, b));
    // More than one system call's batch, of different sizes.
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 40; ++i) {
        packets.push_back(packetOf(static_cast<std::size_t>(8 + i), static_cast<std::uint8_t>(i)));
    }
    std::size_t sent = 99;
    EXPECT_EQ(sendPackets(a.get(), packets, sent, true), SendStatus::sent);
    EXPECT_EQ(sent, packets.size());
    for (const auto& expected : packets) {
        Packet p;
        ASSERT_EQ(receivePacket(b.get(), 4096, p, true), ReceiveStatus::packet);
        EXPECT_EQ(p.bytes, expected);
        EXPECT_TRUE(p.descriptors.empty());
    }
    Packet none;
    EXPECT_EQ(receivePacket(b.get(), 4096, none, true), ReceiveStatus::wouldBlock);
}

TEST(Transport, SendPacketsToAFullSocketSaysHowManyWent) {
    UniqueFd a, b;
    ASSERT_TRUE(makeSocketPair(a, b));
    std::vector<std::vector<std::uint8_t>> packets(4096, packetOf(1024, 7));
    std::size_t sent = 0;
    EXPECT_EQ(sendPackets(a.get(), packets, sent, true), SendStatus::wouldBlock);
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, packets.size());
    std::size_t received = 0;
    Packet p;
    while (receivePacket(b.get(), 4096, p, true) == ReceiveStatus::packet) {
        EXPECT_EQ(p.bytes.size(), 1024u);
        ++received;
    }
    EXPECT_EQ(received, sent);
}

TEST(Transport, SendPacketsToAClosedPeerSaysClosed) {
    UniqueFd a, b;
    ASSERT_TRUE(makeSocketPair(a, b));
    b.reset();
    std::vector<std::vector<std::uint8_t>> packets(3, packetOf(16, 1));
    std::size_t sent = 99;
    EXPECT_EQ(sendPackets(a.get(), packets, sent, true), SendStatus::closed);
    EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace corvane::cmio::socket
