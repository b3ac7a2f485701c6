#include "platform/cmio/socket/transport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::cmio::socket {
namespace {

// Room for more descriptors than any message may carry, so that "too many" is seen and
// every one of them closed, rather than silently cut off by the kernel.
constexpr std::size_t kReceivableDescriptors = 8;
// Senders may pass more (tests do, to play a hostile peer).
constexpr std::size_t kSendableDescriptors = 32;

}  // namespace

ReceiveStatus receivePacket(int socketFd, std::size_t maxBytes, Packet& out, bool nonBlocking) {
    out = Packet{};
    // One buffer per thread for the largest packet: every call (most of them a few dozen
    // bytes, many of them finding nothing) would otherwise allocate and clear 4 KiB.
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < maxBytes + 1) {
        scratch.resize(maxBytes + 1);
    }
    iovec iov{scratch.data(), maxBytes + 1};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * kReceivableDescriptors) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(socketFd, &msg, MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReceiveStatus::wouldBlock;
        }
        return errno == ECONNRESET ? ReceiveStatus::closed : ReceiveStatus::failed;
    }
    // Take ownership of every descriptor first, whatever else is wrong with the packet.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                out.descriptors.emplace_back(fd);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                   c->cmsg_len == CMSG_LEN(sizeof(ucred)) && out.senderPid == 0) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            out.senderPid = cred.pid;
        } else {
            out.foreignControl = true;
        }
    }
    out.controlTruncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    out.truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > maxBytes;
    if (n == 0 && out.descriptors.empty() && !out.controlTruncated) {
        // SOCK_SEQPACKET reports the peer's end as a zero-length read.
        return ReceiveStatus::closed;
    }
    const std::size_t kept = std::min(static_cast<std::size_t>(n), maxBytes);
    out.bytes.assign(scratch.data(), scratch.data() + kept);
    return ReceiveStatus::packet;
}

SendStatus sendPacket(int socketFd, std::span<const std::uint8_t> bytes,
                      std::span<const int> descriptors, bool nonBlocking) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSendableDescriptors)];
    if (descriptors.size() > kSendableDescriptors) {
        return SendStatus::failed;
    }
    if (!descriptors.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    ssize_t n;
    do {
        n = ::sendmsg(socketFd, &msg, MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendStatus::wouldBlock;
        }
        return (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? SendStatus::closed
                                                                            : SendStatus::failed;
    }
    return static_cast<std::size_t>(n) == bytes.size() ? SendStatus::sent : SendStatus::failed;
}

SendStatus sendPackets(int socketFd, std::span<const std::vector<std::uint8_t>> packets,
                       std::size_t& sent, bool nonBlocking) {
    constexpr std::size_t kBatch = 16;
    sent = 0;
    while (sent < packets.size()) {
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        const std::size_t n = std::min(kBatch, packets.size() - sent);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = packets[sent + i];
            iov[i] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r;
        do {
            r = ::sendmmsg(socketFd, msgs, static_cast<unsigned>(n),
                           MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return SendStatus::wouldBlock;
            }
            return (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                       ? SendStatus::closed
                       : SendStatus::failed;
        }
        for (int i = 0; i < r; ++i) {
            if (msgs[i].msg_len != packets[sent].size()) {
                return SendStatus::failed;
            }
            ++sent;
        }
        // A short count means the next one would not go now; the next call says why.
    }
    return SendStatus::sent;
}

bool makeSocketPair(UniqueFd& a, UniqueFd& b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    a.reset(fds[0]);
    b.reset(fds[1]);
    return true;
}

UniqueFd connectTo(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return {};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {};
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return {};
    }
    return fd;
}

}  // namespace corvane::cmio::socket
