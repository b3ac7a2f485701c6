// The programs the installer runs: pkexec with the fixed helper, and the camera daemon.
// Both by absolute path through posix_spawn (no shell, no PATH search), with fixed
// arguments, stdin from /dev/null, default signal handling and no inherited descriptors.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/sysext/linux/system.h"

extern char** environ;

namespace corvane::sysext {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

struct Spawned {
    pid_t pid = -1;
    std::string error;
};

// `outputPath` empty: stdout and stderr are ours; otherwise both append to that file.
Spawned spawnFixed(const std::string& path, const std::vector<std::string>& args,
                   const std::string& outputPath, bool newSession) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    Spawned result;
    const int r = posix_spawn(&result.pid, path.c_str(), &actions, &attr, argv.data(), environ);
    if (r != 0) {
        result.pid = -1;
        result.error = path + ": " + std::strerror(r);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return result;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class PkexecHelper final : public PrivilegedHelper {
  public:
    explicit PkexecHelper(std::string helperPath) : helperPath_(std::move(helperPath)) {}

    bool isAvailable() override {
        struct stat st {};
        return ::stat(kPkexec, &st) == 0 && ::stat(helperPath_.c_str(), &st) == 0;
    }

    HelperRun createLoopbackDevice() override {
        struct stat st {};
        if (::stat(kPkexec, &st) != 0) {
            return {HelperRun::Kind::notStarted, 0,
                    "Creating the “Corvane” video device needs polkit’s pkexec, which is not "
                    "installed."};
        }
        if (::stat(helperPath_.c_str(), &st) != 0) {
            return {HelperRun::Kind::notStarted, 0,
                    "The helper that creates the “Corvane” video device is not installed at " +
                        helperPath_ + "."};
        }
        const Spawned child = spawnFixed(kPkexec, {kPkexec, helperPath_}, {}, false);
        if (child.pid < 0) {
            return {HelperRun::Kind::notStarted, 0, "pkexec could not be started: " + child.error};
        }
        return {HelperRun::Kind::exited, waitForExit(child.pid), {}};
    }

  private:
    std::string helperPath_;
};

bool connectable(const std::string& socketPath) {
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

class ProcessLauncher final : public DaemonLauncher {
  public:
    // Daemons still running when the host ends are adopted by init; reap the ones that ended.
    ~ProcessLauncher() override { reapEnded(); }

    bool isListening(const std::string& socketPath) override { return connectable(socketPath); }

    Status start(const std::string& executable, const std::string& logPath,
                 const std::string& socketPath) override {
        reapEnded();
        const Spawned child = spawnFixed(executable, {executable}, logPath, true);
        if (child.pid < 0) {
            return Status::failure("The camera extension could not be started: " + child.error);
        }
        // The daemon binds its socket soon after it starts; wait for that, or for its end.
        constexpr int kChecks = 100;
        const timespec pause{0, 50'000'000};
        for (int i = 0; i < kChecks; ++i) {
            int status = 0;
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
                return Status::failure("The camera extension ended at once (status " +
                                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                        : 128 + WTERMSIG(status)) +
                                       "); its output is in " + logPath + ".");
            }
            if (connectable(socketPath)) {
                running_.push_back(child.pid);
                return Status::success();
            }
            ::nanosleep(&pause, nullptr);
        }
        running_.push_back(child.pid);
        return Status::failure(
            "The camera extension did not open its socket in time; its output is in " + logPath +
            ".");
    }

  private:
    void reapEnded() {
        std::erase_if(running_, [](pid_t pid) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) != 0;
        });
    }

    std::vector<pid_t> running_;
};

}  // namespace

std::unique_ptr<PrivilegedHelper> makePkexecHelper(std::string helperPath) {
    return std::make_unique<PkexecHelper>(std::move(helperPath));
}

std::unique_ptr<DaemonLauncher> makeProcessLauncher() {
    return std::make_unique<ProcessLauncher>();
}

}  // namespace corvane::sysext
