#include "platform/cmio/socket/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/base/bundle_identifier.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvane::cmio::socket {
namespace {

constexpr int kBacklog = 16;

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool exited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable (or an error) once the process has exited
}

bool hungUp(int socketFd) {
    pollfd p{socketFd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The pid a pidfd names, from its fdinfo ("Pid:\t<n>"; -1 once the process is gone).
pid_t pidOfPidfd(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
        }
    }
    return -1;
}

std::string readExecutable(pid_t pid) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool socketIsLive(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

std::optional<std::string> runtimeFolder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || base[0] != '/') {
        return std::nullopt;
    }
    return std::string(base) + "/" + std::string(kAppBundleIdentifier);
}

std::optional<std::string> defaultSocketPath() {
    auto folder = runtimeFolder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder + "/" + std::string(kCameraSocketFileName);
}

UniqueFd listenForClients(const std::string& path, std::string& error) {
    const int passed = sd_listen_fds(1);
    if (passed > 0) {
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
            if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) > 0) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                return UniqueFd(fd);
            }
        }
        error = "systemd passed no listening SOCK_SEQPACKET socket";
        return {};
    }
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long";
        return {};
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty()) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + folder + ": " + std::strerror(errno);
            return {};
        }
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
            error = folder + " is not a folder of ours";
            return {};
        }
        if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
            error = "cannot restrict " + folder;
            return {};
        }
    }
    if (socketIsLive(path)) {
        error = "another instance is serving " + path;
        return {};
    }
    ::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

std::string_view describe(PeerError error) {
    switch (error) {
        case PeerError::none:
            return "none";
        case PeerError::credentials:
            return "peer credentials unavailable";
        case PeerError::wrongUser:
            return "peer belongs to another user";
        case PeerError::processGone:
            return "peer process is gone";
        case PeerError::executableUnreadable:
            return "peer executable unreadable";
    }
    return "unknown";
}

PeerCheck identifyPeer(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return {std::nullopt, PeerError::credentials};
    }
    if (cred.uid != ::getuid()) {
        return {std::nullopt, PeerError::wrongUser};
    }
    // The kernel's pidfd of the process that called connect() (Linux 6.5 and later) names
    // exactly that process. Without it, a pidfd taken now could name a newer process with a
    // reused PID; a connection whose peer end is still open rules that out, because the
    // process that connected (or one it handed the socket to) still holds it.
    UniqueFd pidfd;
    int raw = -1;
    socklen_t rawLen = sizeof(raw);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &raw, &rawLen) == 0 && raw >= 0) {
        pidfd.reset(raw);
        ::fcntl(raw, F_SETFD, FD_CLOEXEC);
    } else {
        pidfd.reset(pidfdOpen(cred.pid));
        if (!pidfd || hungUp(socketFd)) {
            return {std::nullopt, PeerError::processGone};
        }
    }
    const pid_t pid = pidOfPidfd(pidfd.get());
    if (pid <= 0) {
        return {std::nullopt, PeerError::processGone};
    }
    std::string exe = readExecutable(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat file {};
    const bool fileKnown = ::stat((proc + "/exe").c_str(), &file) == 0;
    struct stat theirs {
    }, ours{};
    const bool sameNamespace = ::stat((proc + "/ns/mnt").c_str(), &theirs) == 0 &&
                               ::stat("/proc/self/ns/mnt", &ours) == 0 &&
                               theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
    // Read first, check after: if the process still lives now, /proc/<pid> was its entry
    // while we read, since a PID is only reused after its process has gone.
    if (exited(pidfd.get())) {
        return {std::nullopt, PeerError::processGone};
    }
    if (exe.empty() || !fileKnown) {
        return {std::nullopt, PeerError::executableUnreadable};
    }
    return {PeerIdentity{cred.uid, pid, std::move(exe), file.st_dev, file.st_ino, sameNamespace},
            PeerError::none};
}

std::string signingIdentifierFor(const PeerIdentity& peer, const std::string& hostExecutable) {
    struct stat installed {};
    if (!hostExecutable.empty() && peer.sameMountNamespace &&
        ::stat(hostExecutable.c_str(), &installed) == 0 &&
        installed.st_dev == peer.executableDevice && installed.st_ino == peer.executableInode) {
        return std::string(kAppBundleIdentifier);
    }
    return "unidentified:" + peer.executable;
}

std::string resolvedPath(const std::string& path) {
    char buf[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) {
        return {};
    }
    return buf;
}

}  // namespace corvane::cmio::socket
