#include "platform/cmio/socket/endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/transport.h"
#include "support.h"

namespace corvane::cmio::socket {
namespace {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Endpoint, SocketPathFollowsRuntimeFolder) {
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1234");
        EXPECT_EQ(defaultSocketPath(), "/run/user/1234/app.corvane.Ostrel/camera.sock");
    }
    for (const char* bad : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
        ScopedEnv env("XDG_RUNTIME_DIR", bad);
        EXPECT_FALSE(defaultSocketPath()) << (bad ? bad : "(unset)");
    }
}

TEST(Endpoint, ListensInAPrivateFolderAndReplacesStaleSockets) {
    cmio::testing::TempFolder tmp;
    const std::string path = tmp.path() + "/app.corvane.Ostrel/camera.sock";
    std::string error;
    {
        UniqueFd first = listenForClients(path, error);
        ASSERT_TRUE(first) << error;
        struct stat st {};
        ASSERT_EQ(::stat((tmp.path() + "/app.corvane.Ostrel").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A live instance keeps its socket.
        UniqueFd second = listenForClients(path, error);
        EXPECT_FALSE(second);
        EXPECT_NE(error.find("another instance"), std::string::npos);
    }
    // The first instance is gone, its socket file is stale.
    UniqueFd third = listenForClients(path, error);
    EXPECT_TRUE(third) << error;
    EXPECT_TRUE(connectTo(path));
}

TEST(Endpoint, IdentifiesPeerFromTheKernel) {
    UniqueFd a, b;
    ASSERT_TRUE(makeSocketPair(a, b));
    const PeerCheck check = identifyPeer(a.get());
    ASSERT_TRUE(check.identity) << describe(check.error);
    EXPECT_EQ(check.identity->uid, ::getuid());
    EXPECT_EQ(check.identity->pid, ::getpid());
    EXPECT_EQ(check.identity->executable, resolvedPath("/proc/self/exe"));
}

TEST(Endpoint, SigningIdentifierIsTheHostsOnlyForTheInstalledFileInOurMountNamespace) {
    cmio::testing::TempFolder tmp;
    const std::string host = tmp.path() + "/ostrel";
    const std::string copy = tmp.path() + "/copy";
    const std::string link = tmp.path() + "/link";
    for (const std::string& file : {host, copy}) {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("the same bytes", f);
        std::fclose(f);
    }
    ASSERT_EQ(::link(host.c_str(), link.c_str()), 0);
    auto peerRunning = [](const std::string& file, bool sameNamespace) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return PeerIdentity{::getuid(), 1, file, st.st_dev, st.st_ino, sameNamespace};
    };
    struct Case {
        const char* name;
        PeerIdentity peer;
        std::string hostExecutable;
        bool isHost;
    };
    const Case cases[] = {
        {"the installed file", peerRunning(host, true), host, true},
        {"the same file by another name", peerRunning(link, true), host, true},
        {"a copy with the same bytes", peerRunning(copy, true), host, false},
        // What a bind mount over the installed path in a private namespace looks like.
        {"the installed file from another mount namespace", peerRunning(host, false), host, false},
        {"no host installed", peerRunning(host, true), "", false},
        {"host path missing", peerRunning(host, true), tmp.path() + "/gone", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = signingIdentifierFor(c.peer, c.hostExecutable);
        if (c.isHost) {
            EXPECT_EQ(id, kAppBundleIdentifier);
        } else {
            EXPECT_EQ(id, "unidentified:" + c.peer.executable);
        }
    }
    // A replaced binary (an upgrade renames a new file over the old): a process still
    // running the old file is not the host any more.
    const PeerIdentity old = peerRunning(host, true);
    ASSERT_EQ(::rename(copy.c_str(), host.c_str()), 0);
    EXPECT_EQ(signingIdentifierFor(old, host), "unidentified:" + host);
}

TEST(Endpoint, PeerOfOurOwnProcessSharesOurMountNamespace) {
    UniqueFd a, b;
    ASSERT_TRUE(makeSocketPair(a, b));
    const PeerCheck check = identifyPeer(a.get());
    ASSERT_TRUE(check.identity);
    EXPECT_TRUE(check.identity->sameMountNamespace);
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    EXPECT_EQ(check.identity->executableInode, self.st_ino);
    EXPECT_EQ(check.identity->executableDevice, self.st_dev);
}

// The uid check needs a peer of another user: a child that drops to "nobody" connects.
TEST(Endpoint, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    cmio::testing::TempFolder tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string path = tmp.path() + "/open/camera.sock";
    std::string error;
    UniqueFd listener = listenForClients(path, error);
    ASSERT_TRUE(listener) << error;
    ASSERT_EQ(::chmod((tmp.path() + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        UniqueFd fd = connectTo(path);
        char byte;
        // Held open until the parent has looked at it.
        ::_exit(fd && ::read(fd.get(), &byte, 1) >= 0 ? 0 : 3);
    }
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const PeerCheck check = identifyPeer(accepted.get());
    accepted.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(check.identity);
    EXPECT_EQ(check.error, PeerError::wrongUser);
}

}  // namespace
}  // namespace corvane::cmio::socket
