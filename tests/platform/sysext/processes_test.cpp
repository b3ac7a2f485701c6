// The real system objects, used only where they cannot touch the machine: the daemon
// launcher starts this very test binary as a stand-in daemon, the systemd manager is
// pointed at an empty folder, and pkexec is never reached.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/unique_fd.h"
#include "platform/sysext/linux/system.h"
#include "tests/platform/sysext/temp_dir.h"

namespace corvane::sysext {
namespace {

using testing::readAll;
using testing::TempDir;

constexpr const char* kFakeDaemonVariable = "CORVANE_SYSEXT_FAKE_DAEMON_SOCKET";

// Started as the daemon (the variable names its socket), this binary listens there until
// it is killed, and never runs the tests.
[[noreturn]] void runFakeDaemon(const char* socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath, sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 4) != 0) {
        std::printf("fake daemon cannot listen\n");
        std::_Exit(3);
    }
    std::printf("fake daemon listening\n");
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
            ::close(client);
        }
    }
}

const bool kIsFakeDaemon = [] {
    if (const char* socketPath = std::getenv(kFakeDaemonVariable)) {
        runFakeDaemon(socketPath);
    }
    return false;
}();

std::string thisExecutable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

pid_t listenerPid(const std::string& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
}

TEST(ProcessLauncherTest, StartsTheDaemonInItsOwnSessionWithItsOutputInTheLog) {
    ASSERT_FALSE(kIsFakeDaemon);
    TempDir dir;
    const std::string socketPath = dir.path() + "/camera.sock";
    const std::string logPath = dir.path() + "/camera-extension.log";
    auto launcher = makeProcessLauncher();
    EXPECT_FALSE(launcher->isListening(socketPath));

    ::setenv(kFakeDaemonVariable, socketPath.c_str(), 1);
    const Status status = launcher->start(thisExecutable(), logPath, socketPath);
    ::unsetenv(kFakeDaemonVariable);

    ASSERT_TRUE(status.ok()) << status.description();
    EXPECT_TRUE(launcher->isListening(socketPath));
    const pid_t pid = listenerPid(socketPath);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own, apart from the host's terminal
    EXPECT_EQ(readAll(logPath), "fake daemon listening\n");

    ::kill(pid, SIGKILL);
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
}

TEST(ProcessLauncherTest, DaemonThatEndsAtOnceIsReported) {
    TempDir dir;
    auto launcher = makeProcessLauncher();
    const Status status = launcher->start("/bin/false", dir.path() + "/log", dir.path() + "/sock");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.description().find("ended at once (status 1)"), std::string::npos)
        << status.description();
}

TEST(ProcessLauncherTest, MissingProgramIsReported) {
    TempDir dir;
    auto launcher = makeProcessLauncher();
    const Status status =
        launcher->start(dir.path() + "/no-such-daemon", dir.path() + "/log", dir.path() + "/sock");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.description().find("could not be started"), std::string::npos)
        << status.description();
}

TEST(SystemdUserManagerTest, NoManagerWhereNoneListens) {
    TempDir dir;
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string savedValue = saved ? saved : "";
    const std::string address = "unix:path=" + dir.path() + "/no-bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    auto manager = makeSystemdUserManager(dir.path());
    EXPECT_FALSE(manager->isRunning());
    const Status status = manager->reload();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.description(), "No systemd user manager runs.");

    if (saved) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TEST(PkexecHelperTest, MissingPiecesAreReportedWithoutRunningAnything) {
    auto helper = makePkexecHelper("/nonexistent/corvane-loopback-helper");
    EXPECT_FALSE(helper->isAvailable());
    const HelperRun run = helper->createLoopbackDevice();
    EXPECT_EQ(run.kind, HelperRun::Kind::notStarted);
    const bool havePkexec = ::access("/usr/bin/pkexec", X_OK) == 0;
    EXPECT_NE(run.description.find(havePkexec ? "not installed at" : "pkexec"), std::string::npos)
        << run.description;
}

}  // namespace
}  // namespace corvane::sysext
