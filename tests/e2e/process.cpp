#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::e2e {

namespace {

constexpr int kGuardMs = 30'000;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kGuardMs) > 0;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, bool pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    if (pipes) {
        (void)::pipe2(in, O_CLOEXEC);
        (void)::pipe2(out, O_CLOEXEC);
    }
    (void)::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('=')))) {
            environment.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        environment.push_back(k + "=" + v);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ::close(err[1]);
    stderr_ = err[0];
    stderrReader_ = std::thread([this] {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(stderr_, buf, sizeof(buf));
            if (n <= 0) {
                {
                    std::lock_guard lock(mutex_);
                    stderrEnded_ = true;
                }
                changed_.notify_all();
                break;
            }
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    stderrLines_.push_back(partial.substr(0, nl));
                }
                changed_.notify_all();
                partial.erase(0, nl + 1);
            }
        }
    });
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (stdin_ >= 0) {
        ::close(stdin_);
    }
    if (stdout_ >= 0) {
        ::close(stdout_);
    }
    stderrReader_.join();
    ::close(stderr_);
}

bool Child::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> Child::readLine() {
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (!readable(stdout_)) {
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::read(stdout_, buf, sizeof(buf));
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Child::readAll() {
    std::string all = std::move(pending_);
    char buf[65536];
    while (readable(stdout_)) {
        const ssize_t n = ::read(stdout_, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

bool Child::read(void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    const std::size_t fromPending = std::min(size, pending_.size());
    std::memcpy(out, pending_.data(), fromPending);
    pending_.erase(0, fromPending);
    for (std::size_t done = fromPending; done < size;) {
        if (!readable(stdout_)) {
            return false;
        }
        const ssize_t n = ::read(stdout_, out + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int Child::wait() {
    if (!reaped_ && pid_ > 0) {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return status_;
}

bool Child::waitFor(std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!reaped_ && pid_ > 0) {
        const pid_t rc = ::waitpid(pid_, &status_, WNOHANG);
        if (rc == pid_ || (rc < 0 && errno != EINTR)) {
            reaped_ = true;
        } else if (std::chrono::steady_clock::now() > until) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void Child::kill(int signal) {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, signal);
    }
}

std::vector<std::string> Child::stderrLines() const {
    std::unique_lock lock(mutex_);
    if (reaped_) {
        // The child is gone, but its last lines may still be on their way to our reader.
        changed_.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] { return stderrEnded_; });
    }
    return stderrLines_;
}

bool Child::waitForStderr(const std::string& text, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] {
        for (std::size_t i = from; i < stderrLines_.size(); ++i) {
            if (stderrLines_[i].find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

ReadyNotice::ReadyNotice(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof(addr.sun_path) - 1));
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

ReadyNotice::~ReadyNotice() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool ReadyNotice::wait() {
    char buf[512];
    while (readable(fd_)) {
        const ssize_t n = ::recv(fd_, buf, sizeof(buf) - 1, 0);
        if (n <= 0) {
            return false;
        }
        buf[n] = '\0';
        if (std::strstr(buf, "READY=1") != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace corvane::e2e
