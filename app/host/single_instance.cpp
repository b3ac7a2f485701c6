#include "app/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReopen = "reopen";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::size_t kMaxRequest = 4096;
// A later start waits this long for the running one to listen (it takes the lock just
// before it binds) and to answer.
constexpr auto kAnswerGuard = 3s;

std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool makeFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errorText("cannot make " + folder);
        return false;
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        error = folder + " is not a folder of this user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        error = errorText("cannot make " + folder + " private");
        return false;
    }
    return true;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Asks the running instance to reopen; true once it has answered.
bool askToReopen(const sockaddr_un& address, const std::string& token, std::string& error) {
    const auto until = std::chrono::steady_clock::now() + kAnswerGuard;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = errorText("socket");
            return false;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            std::string request = std::string(kReopen) + (token.empty() ? "" : " " + token) + "\n";
            if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
                error = errorText("cannot ask the running ostrel");
                return false;
            }
            char answer[8] = {};
            if (!waitFor(fd.get(), POLLIN, until) ||
                ::recv(fd.get(), answer, sizeof answer - 1, 0) <= 0 ||
                std::string_view(answer) != kAnswer) {
                error = "the running ostrel did not answer";
                return false;
            }
            return true;
        }
        // The holder of the lock binds right after taking it: try again for a while.
        if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) ||
            std::chrono::steady_clock::now() > until) {
            error = errorText("cannot reach the running ostrel");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

InstanceClaim claimInstance(const std::string& folder, const std::string& activationToken) {
    InstanceClaim claim;
    if (!makeFolder(folder, claim.message)) {
        return claim;
    }
    const std::string socketPath = folder + "/" + kInstanceSocketName;
    const auto address = socketAddress(socketPath);
    if (!address) {
        claim.message = "the runtime folder's path is too long for a socket: " + socketPath;
        return claim;
    }
    const std::string lockPath = folder + "/" + kInstanceLockName;
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        claim.message = errorText("cannot open " + lockPath);
        return claim;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            claim.message = errorText("cannot lock " + lockPath);
            return claim;
        }
        std::string error;
        if (!askToReopen(*address, activationToken, error)) {
            // Someone holds the lock but does not answer: starting a second host beside it
            // would fight over the camera, so this start ends with the reason.
            claim.result = InstanceClaim::Result::noAnswer;
            claim.message = "Corvane is already running but " + error;
            return claim;
        }
        claim.result = InstanceClaim::Result::handedOver;
        claim.message = "Corvane is already running; asked it to open the preview window";
        return claim;
    }
    // Ours: whatever socket file is there was left by an instance that has ended.
    ::unlink(socketPath.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        claim.message = errorText("cannot listen on " + socketPath);
        return claim;
    }
    claim.result = InstanceClaim::Result::first;
    claim.server = std::make_unique<InstanceServer>(std::move(lock), std::move(listener));
    return claim;
}

InstanceServer::InstanceServer(UniqueFd lock, UniqueFd listener)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InstanceServer::~InstanceServer() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
}

void InstanceServer::serve(std::shared_ptr<dispatch::Queue> queue,
                           std::function<void(const std::string&)> onReopen) {
    queue_ = std::move(queue);
    onReopen_ = std::move(onReopen);
    thread_ = std::thread([this] { loop(); });
}

void InstanceServer::loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            continue;
        }
        // One short line; a peer that sends nothing within the guard is dropped, so it
        // cannot hold up the next start.
        std::string request;
        const auto until = std::chrono::steady_clock::now() + kAnswerGuard;
        while (request.find('\n') == std::string::npos && request.size() < kMaxRequest &&
               waitFor(peer.get(), POLLIN, until)) {
            char buffer[512];
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto newline = request.find('\n');
        if (newline == std::string::npos || request.compare(0, kReopen.size(), kReopen) != 0) {
            continue;
        }
        std::string line = request.substr(0, newline);
        std::string token = line.size() > kReopen.size() + 1 ? line.substr(kReopen.size() + 1) : "";
        queue_->async([onReopen = onReopen_, token = std::move(token)] { onReopen(token); });
        [[maybe_unused]] const auto sent =
            ::send(peer.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
}

}  // namespace corvane
