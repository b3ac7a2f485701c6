#pragma once
// Where the camera system listens, and who is on the other end of a connection.
// The socket lives in a folder of its own, $XDG_RUNTIME_DIR/<kAppBundleIdentifier>/ (mode
// 0700), so that each user (and each test, with its own XDG_RUNTIME_DIR) has an isolated
// instance. A peer's identity comes from the kernel, never from what the peer says.
// Thread: any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bundle_identifier.h"
#include "platform/base/unique_fd.h"

namespace corvane::cmio::socket {

// $XDG_RUNTIME_DIR/<kAppBundleIdentifier>; none when XDG_RUNTIME_DIR is unset or relative.
[[nodiscard]] std::optional<std::string> runtimeFolder();
// runtimeFolder() + "/camera.sock".
[[nodiscard]] std::optional<std::string> defaultSocketPath();

// The listening socket: the one systemd passed (socket activation) when there is one,
// otherwise a new socket bound at `path` (its folder created with mode 0700; a stale
// socket file left by a dead instance is replaced, a live one is not). Invalid on failure,
// with `error` saying why.
[[nodiscard]] UniqueFd listenForClients(const std::string& path, std::string& error);

struct PeerIdentity {
    uid_t uid = 0;
    pid_t pid = 0;
    std::string executable;  // the peer's program as its /proc entry names it (for logs)
    // The file the process runs (its device and inode), and whether it shares our mount
    // namespace: a path means nothing across namespaces, where any user can mount any
    // program over any path.
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    bool sameMountNamespace = false;
};

enum class PeerError { none, credentials, wrongUser, processGone, executableUnreadable };
[[nodiscard]] std::string_view describe(PeerError error);

struct PeerCheck {
    std::optional<PeerIdentity> identity;
    PeerError error = PeerError::none;
};

// Asks the kernel who connected: the uid must be ours, and the executable is read through
// a pidfd of the connecting process (SO_PEERPIDFD, else pidfd_open of the SO_PEERCRED pid
// with a hang-up check), re-checked after reading so that a reused PID cannot pass.
[[nodiscard]] PeerCheck identifyPeer(int socketFd);

// kAppBundleIdentifier when the peer runs the installed host binary (`hostExecutable`, a
// resolved path): the very file now at that path (same device and inode), from our own
// mount namespace. "unidentified:" + its executable otherwise. So a host started before
// its binary was replaced (an upgrade) is no longer the host on its next connection.
[[nodiscard]] std::string signingIdentifierFor(const PeerIdentity& peer,
                                               const std::string& hostExecutable);

// realpath() of `path`; empty when it cannot be resolved.
[[nodiscard]] std::string resolvedPath(const std::string& path);

}  // namespace corvane::cmio::socket
