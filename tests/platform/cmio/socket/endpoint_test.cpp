#include "platform/cmio/socket/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(Endpoint, SigningIdentifierIsTheHostsOnlyForTheHostBinary) {
    const PeerIdentity peer{::getuid(), 1, "/usr/bin/ostrel"};
    EXPECT_EQ(signingIdentifierFor(peer, "/usr/bin/ostrel"), kAppBundleIdentifier);
    EXPECT_EQ(signingIdentifierFor(peer, "/opt/ostrel"), "unidentified:/usr/bin/ostrel");
    EXPECT_EQ(signingIdentifierFor(peer, ""), "unidentified:/usr/bin/ostrel");
}

}  // namespace
}  // namespace corvane::cmio::socket
