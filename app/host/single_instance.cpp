#include "app/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A later start waits this long for the running one to listen (it takes the lock just
// before it binds) and to answer.
constexpr auto kAnswerGuard = 5s;
// A peer has this long to send its line; after that it is dropped.
constexpr auto kRequestGuard = 3s;
// Peers served at once; more wait in the listen queue until one is done.
constexpr std::size_t kMaxPeers = 16;

std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The folder, made private when it is ours; an error for the user when it is not.
bool makeFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errorText("cannot make " + folder);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        error = folder + " is not a folder of this user; remove it (rm -r '" + folder +
                "') and start Corvane again";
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

int millisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

bool waitFor(int fd, short events, Clock::time_point until) {
    for (;;) {
        if (Clock::now() >= until) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, std::max(1, millisecondsUntil(until)));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Sends the request to the running instance and reads its whole answer.
bool askRunning(const sockaddr_un& address, const InstanceRequest& request, InstanceReply& reply,
                std::string& error) {
    const auto until = Clock::now() + kAnswerGuard;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = errorText("socket");
            return false;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // The holder of the lock binds right after taking it: try again for a while.
            if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) ||
                Clock::now() > until) {
                error = errorText("cannot reach the running ostrel");
                return false;
            }
            std::this_thread::sleep_for(20ms);
            continue;
        }
        const std::string line = formatInstanceRequest(request);
        if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
            error = errorText("cannot ask the running ostrel");
            return false;
        }
        std::string text;
        for (;;) {
            if (!waitFor(fd.get(), POLLIN, until)) {
                error = "the running ostrel did not answer";
                return false;
            }
            char buffer[1024];
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // the instance closes the connection after its answer
            }
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxInstanceRequest) {
                break;
            }
        }
        auto parsed = parseInstanceReply(text);
        if (auto* bad = std::get_if<InstanceRequestError>(&parsed)) {
            error = "the running ostrel did not answer properly (" + bad->message + ")";
            return false;
        }
        reply = std::get<InstanceReply>(std::move(parsed));
        return true;
    }
}

}  // namespace

// What the server's thread and the answering threads share.
struct InstanceServer::Shared {
    UniqueFd listener;
    UniqueFd wake;  // an eventfd: an answer is waiting, or the server is ending
    std::shared_ptr<dispatch::Queue> queue;
    RequestHandler onRequest;

    Mutex mutex;
    bool stopping GUARDED_BY(mutex) = false;
    std::vector<std::pair<std::uint64_t, std::string>> answers GUARDED_BY(mutex);

    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }
    void answer(std::uint64_t peer, std::string text) {
        {
            LockGuard lock(mutex);
            answers.emplace_back(peer, std::move(text));
        }
        signal();
    }
    void loop(const std::weak_ptr<Shared>& self);
};

void InstanceServer::Shared::loop(const std::weak_ptr<Shared>& self) {
    struct Peer {
        UniqueFd fd;
        std::string in;
        std::string out;          // the answer, once given, until sent
        Clock::time_point until;  // reading or writing must be done by then
        bool asked = false;       // the request went to the handler; waiting for the answer
    };
    std::map<std::uint64_t, Peer> peers;
    std::uint64_t nextPeer = 1;

    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        fds.push_back({wake.get(), POLLIN, 0});
        fds.push_back(
            {listener.get(), static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
        std::optional<Clock::time_point> soonest;
        for (auto& [id, peer] : peers) {
            const short events = !peer.out.empty() ? POLLOUT : peer.asked ? 0 : POLLIN;
            fds.push_back({peer.fd.get(), events, 0});
            ids.push_back(id);
            if (events != 0 && (!soonest || peer.until < *soonest)) {
                soonest = peer.until;
            }
        }
        const int timeout = soonest ? std::max(1, millisecondsUntil(*soonest)) : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return;
        }

        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wake.get(), &count, sizeof count);
            LockGuard lock(mutex);
            if (stopping) {
                return;
            }
            for (auto& [id, text] : answers) {
                if (auto it = peers.find(id); it != peers.end()) {
                    it->second.out = std::move(text);
                    it->second.until = Clock::now() + kRequestGuard;
                }
            }
            answers.clear();
        }

        const auto now = Clock::now();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto it = peers.find(ids[i]);
            Peer& peer = it->second;
            const short revents = fds[i + 2].revents;
            bool done = false;
            if (!peer.out.empty() && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                const ssize_t n =
                    ::send(peer.fd.get(), peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    peer.out.erase(0, static_cast<std::size_t>(n));
                }
                done = n < 0 ? errno != EAGAIN && errno != EINTR : peer.out.empty();
            } else if (!peer.asked && peer.out.empty() &&
                       (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                char buffer[1024];
                const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    done = n == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    peer.in.append(buffer, static_cast<std::size_t>(n));
                    const auto newline = peer.in.find('\n');
                    if (newline != std::string::npos) {
                        auto parsed =
                            parseInstanceRequest(std::string_view(peer.in).substr(0, newline + 1));
                        if (auto* request = std::get_if<InstanceRequest>(&parsed)) {
                            peer.asked = true;
                            const std::uint64_t id = ids[i];
                            // The answer may come after the server has ended: then it goes
                            // nowhere.
                            queue->async([self, id, request = std::move(*request),
                                          handler = onRequest]() mutable {
                                handler(std::move(request), [self, id](InstanceReply reply) {
                                    if (auto shared = self.lock()) {
                                        shared->answer(id, formatInstanceReply(reply));
                                    }
                                });
                            });
                        } else {
                            done = true;  // not one of ours
                        }
                    } else if (peer.in.size() >= kMaxInstanceRequest) {
                        done = true;
                    }
                }
            }
            if (!done && peer.asked && peer.out.empty() && (revents & (POLLHUP | POLLERR)) != 0) {
                done = true;  // gave up waiting for its answer
            }
            if (!done && !peer.asked && peer.out.empty() && now >= peer.until) {
                done = true;  // silent for too long
            }
            if (!done && !peer.out.empty() && now >= peer.until) {
                done = true;  // does not read its answer
            }
            if (done) {
                peers.erase(it);
            }
        }

        if ((fds[1].revents & POLLIN) != 0) {
            UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd) {
                ucred credentials{};
                socklen_t length = sizeof credentials;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                    credentials.uid == ::getuid()) {
                    peers.emplace(nextPeer++,
                                  Peer{std::move(fd), {}, {}, Clock::now() + kRequestGuard, false});
                }
            }
        }
    }
}

InstanceClaim claimInstance(const std::string& folder, const InstanceRequest& request) {
    InstanceClaim claim;
    if (!makeFolder(folder, claim.message)) {
        claim.result = InstanceClaim::Result::refused;
        return claim;
    }
    const std::string socketPath = folder + "/" + kInstanceSocketName;
    const auto address = socketAddress(socketPath);
    if (!address) {
        claim.message = "the runtime folder's path is too long for a socket: " + socketPath;
        return claim;
    }
    const std::string lockPath = folder + "/" + kInstanceLockName;
    // O_NOFOLLOW: a link planted here must not make us lock (or create) another file and so
    // run a second host beside the first.
    UniqueFd lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool link =
            errno == ELOOP || (::lstat(lockPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        claim.result = InstanceClaim::Result::refused;
        claim.message = (link ? lockPath + " is a symbolic link, not Corvane's lock"
                              : errorText("cannot use " + lockPath + " as Corvane's lock")) +
                        "; so that no second Corvane runs beside the first, this one does not "
                        "start. Remove it (rm '" +
                        lockPath + "') and start Corvane again";
        return claim;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            claim.result = InstanceClaim::Result::refused;
            claim.message = errorText("cannot lock " + lockPath);
            return claim;
        }
        std::string error;
        if (!askRunning(*address, request, claim.reply, error)) {
            // Someone holds the lock but does not answer: starting a second host beside it
            // would fight over the camera, so this start ends with the reason.
            claim.result = InstanceClaim::Result::noAnswer;
            claim.message = "Corvane is already running but " + error;
            return claim;
        }
        claim.result = InstanceClaim::Result::handedOver;
        return claim;
    }
    // Ours: whatever socket file is there was left by an instance that has ended.
    ::unlink(socketPath.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        claim.result = InstanceClaim::Result::refused;
        claim.message = errorText("cannot listen on " + socketPath);
        return claim;
    }
    claim.result = InstanceClaim::Result::first;
    claim.server = std::make_unique<InstanceServer>(std::move(lock), std::move(listener));
    return claim;
}

InstanceServer::InstanceServer(UniqueFd lock, UniqueFd listener)
    : lock_(std::move(lock)), shared_(std::make_shared<Shared>()) {
    shared_->listener = std::move(listener);
    shared_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

InstanceServer::~InstanceServer() {
    {
        LockGuard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->signal();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void InstanceServer::serve(std::shared_ptr<dispatch::Queue> queue, RequestHandler onRequest) {
    shared_->queue = std::move(queue);
    shared_->onRequest = std::move(onRequest);
    thread_ = std::thread([shared = shared_] { shared->loop(shared); });
}

}  // namespace corvane
