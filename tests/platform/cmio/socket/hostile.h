#pragma once
// Hostile clients of the camera system's socket, as a table that the in-process tests and
// the end-to-end tests against the real daemon share. Each case sends one kind of bad input;
// the camera system must close that connection with one error line naming the problem.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/cmio/client.h"
#include "platform/cmio/socket/transport.h"
#include "platform/cmio/socket/wire.h"

namespace corvane::cmio::socket {

inline constexpr int kHostileWidth = 64;
inline constexpr int kHostileHeight = 16;
inline constexpr std::size_t kHostileFrameBytes = kHostileWidth * 4 * kHostileHeight;

inline UniqueFd memfdOfSize(std::size_t size, bool sealed) {
    UniqueFd fd(::memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (sealed) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS,
                          F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL),
                  0);
    }
    return fd;
}

inline wire::EnqueueFrame hostileFrame(ObjectID sink, std::uint64_t bufferId) {
    return wire::EnqueueFrame{
        sink,
        1,
        bufferId,
        {kHostileWidth, kHostileHeight, kHostileWidth * 4, media::kPixelFormat32BGRA},
        true,
        media::SampleTiming{media::MediaTime::make(1, 30), media::MediaTime::make(1, 1),
                            media::MediaTime::invalid()}};
}

struct Hostile {
    const char* name;
    bool openQueue;  // hello and an open sink queue first
    std::function<void(int fd, ObjectID sink)> send;
    const char* expect;  // a part of the one error line
};

inline void sendRaw(int fd, const std::vector<std::uint8_t>& bytes, std::vector<int> fds = {}) {
    ASSERT_EQ(sendPacket(fd, bytes, fds, false), SendStatus::sent);
}

inline std::vector<Hostile> hostileInputs() {
    return {
        {"bad magic", false,
         [](int fd, ObjectID) {
             auto b = wire::encode(wire::Hello{});
             b[0] = 'X';
             sendRaw(fd, b);
         },
         "bad magic"},
        {"payload size lies", false,
         [](int fd, ObjectID) {
             auto b = wire::encode(wire::Hello{});
             b[8] = 4;
             sendRaw(fd, b);
         },
         "payload size"},
        {"truncated request", true,
         [](int fd, ObjectID sink) {
             auto b = wire::encode(wire::OpenBufferQueue{1, sink});
             b.resize(b.size() - 2);
             b[8] = static_cast<std::uint8_t>(b.size() - wire::kHeaderSize);
             sendRaw(fd, b);
         },
         "payload size"},
        {"request before hello", false,
         [](int fd, ObjectID) {
             sendRaw(fd, wire::encode(wire::StartStream{1, 2, 3}));
         },
         "before hello"},
        {"daemon message from a client", true,
         [](int fd, ObjectID) {
             sendRaw(fd, wire::encode(wire::StatusReply{1, 0}));
         },
         "not meant"},
        {"oversized packet", false,
         [](int fd, ObjectID) {
             std::vector<std::uint8_t> b(wire::kMaxPacketSize + 100, 0);
             sendRaw(fd, b);
         },
         "too long"},
        {"descriptor announced but missing", true,
         [](int fd, ObjectID sink) { sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1)); },
         "descriptors"},
        {"more descriptors than announced", true,
         [](int fd, ObjectID sink) {
             UniqueFd m1 = memfdOfSize(kHostileFrameBytes, true),
                      m2 = memfdOfSize(kHostileFrameBytes, true);
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), {m1.get(), m2.get()});
         },
         "descriptors"},
        {"descriptor flood", true,
         [](int fd, ObjectID sink) {
             std::vector<UniqueFd> owned;
             std::vector<int> raw;
             for (int i = 0; i < 12; ++i) {
                 owned.push_back(memfdOfSize(kHostileFrameBytes, true));
                 raw.push_back(owned.back().get());
             }
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), raw);
         },
         "ancillary"},
        {"not a memfd", true,
         [](int fd, ObjectID sink) {
             int p[2];
             ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
             UniqueFd r(p[0]), w(p[1]);
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), {r.get()});
         },
         "not a memfd"},
        {"unsealed memfd", true,
         [](int fd, ObjectID sink) {
             UniqueFd m = memfdOfSize(kHostileFrameBytes, false);
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), {m.get()});
         },
         "not sealed"},
        {"memfd smaller than its frame", true,
         [](int fd, ObjectID sink) {
             UniqueFd m = memfdOfSize(kHostileFrameBytes - 1, true);
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), {m.get()});
         },
         "smaller"},
        {"buffer never passed", true,
         [](int fd, ObjectID sink) { sendRaw(fd, wire::encode(hostileFrame(sink, 77), 0)); },
         "never passed"},
        {"queue not open", false,
         [](int fd, ObjectID sink) {
             sendRaw(fd, wire::encode(wire::Hello{}));
             UniqueFd m = memfdOfSize(kHostileFrameBytes, true);
             sendRaw(fd, wire::encode(hostileFrame(sink, 1), 1), {m.get()});
         },
         "not open"},
    };
}

}  // namespace corvane::cmio::socket
