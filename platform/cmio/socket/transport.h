#pragma once
// The dumb transport under the wire format: one packet of bytes plus at most a few
// descriptors per SOCK_SEQPACKET message. It knows nothing of message meanings; it only
// guarantees that every descriptor that arrived is owned (and closed) by the caller, and
// reports packets or descriptor lists that did not fit.
// Thread: any thread; one socket must not be read by two threads at once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace corvane::cmio::socket {

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::vector<UniqueFd> descriptors;
    bool truncated = false;         // the packet was longer than the largest allowed one
    bool controlTruncated = false;  // more descriptors arrived than can be received
    bool foreignControl = false;    // ancillary data other than SCM_RIGHTS and credentials
    // The sending process as the kernel recorded it (SCM_CREDENTIALS, on sockets with
    // SO_PASSCRED); 0 when none came.
    pid_t senderPid = 0;
};

enum class ReceiveStatus { packet, wouldBlock, closed, failed };
enum class SendStatus { sent, wouldBlock, closed, failed };

// Receives one packet of at most `maxBytes` (longer ones are reported truncated).
[[nodiscard]] ReceiveStatus receivePacket(int socketFd, std::size_t maxBytes, Packet& out,
                                          bool nonBlocking);
[[nodiscard]] SendStatus sendPacket(int socketFd, std::span<const std::uint8_t> bytes,
                                    std::span<const int> descriptors, bool nonBlocking);
// Sends packets without descriptors, in order, in as few system calls as the kernel allows:
// the peer is woken once for all of them. `sent` counts those that went; the status is that
// of the first one that did not (sent when all went).
[[nodiscard]] SendStatus sendPackets(int socketFd,
                                     std::span<const std::vector<std::uint8_t>> packets,
                                     std::size_t& sent, bool nonBlocking);

// A connected pair of SOCK_SEQPACKET sockets (close-on-exec), for tests and in-process use.
[[nodiscard]] bool makeSocketPair(UniqueFd& a, UniqueFd& b);
// Connects to a listening Unix socket at `path`; invalid on failure.
[[nodiscard]] UniqueFd connectTo(const std::string& path);

}  // namespace corvane::cmio::socket
