// One host per user: the claim in one folder, the hand-over to the running instance, a
// stale socket left by a crash, and the real ostrel started twice.
#include "app/host/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/dispatch/manual_run_loop.h"
#include "tests/e2e/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/corvane-instance-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() { fs::remove_all(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    TempFolder runtime_;
    const std::string folder_ = runtime_.path() + "/app.corvane.Ostrel";
    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
};

TEST_F(SingleInstanceTest, FirstStartListensInAPrivateFolderAndALaterOneHandsOver) {
    auto first = claimInstance(folder_, "");
    ASSERT_EQ(first.result, InstanceClaim::Result::first) << first.message;
    ASSERT_TRUE(first.server);
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(folder_ + "/ostrel.sock"), 0600u);
    std::vector<std::string> reopened;
    first.server->serve(main_, [&](const std::string& token) { reopened.push_back(token); });

    auto second = claimInstance(folder_, "launcher-token");
    EXPECT_EQ(second.result, InstanceClaim::Result::handedOver) << second.message;
    EXPECT_FALSE(second.server);
    EXPECT_EQ(second.message, "Corvane is already running; asked it to open the preview window");
    // The request reaches the running instance on its main queue, with the token.
    EXPECT_TRUE(reopened.empty());
    loop_.runUntilIdle();
    EXPECT_EQ(reopened, (std::vector<std::string>{"launcher-token"}));

    auto third = claimInstance(folder_, "");
    EXPECT_EQ(third.result, InstanceClaim::Result::handedOver);
    loop_.runUntilIdle();
    EXPECT_EQ(reopened, (std::vector<std::string>{"launcher-token", ""}));
}

TEST_F(SingleInstanceTest, StaleSocketAndOpenFolderNeverBlockANewStart) {
    // A crashed instance left its socket file (nobody listens) and a folder others could
    // read.
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder_ + "/ostrel.sock";
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto claim = claimInstance(folder_, "");
    ASSERT_EQ(claim.result, InstanceClaim::Result::first) << claim.message;
    EXPECT_EQ(modeOf(folder_), 0700u);
    int reopened = 0;
    claim.server->serve(main_, [&](const std::string&) { ++reopened; });
    EXPECT_EQ(claimInstance(folder_, "").result, InstanceClaim::Result::handedOver);
    loop_.runUntilIdle();
    EXPECT_EQ(reopened, 1);

    // The instance ends: the next start is the instance again.
    claim.server.reset();
    auto next = claimInstance(folder_, "");
    EXPECT_EQ(next.result, InstanceClaim::Result::first) << next.message;
}

TEST_F(SingleInstanceTest, AFolderThatIsNotOursIsRefused) {
    ASSERT_EQ(::symlink("/tmp", folder_.c_str()), 0);
    auto claim = claimInstance(folder_, "");
    EXPECT_EQ(claim.result, InstanceClaim::Result::unavailable);
    EXPECT_NE(claim.message.find("is not a folder of this user"), std::string::npos);
}

#ifdef CORVANE_HOST_BINARY
// The real program: a second start, headless or not, exits 0 with one line; one killed
// with SIGKILL leaves its socket behind, and the next start runs all the same.
TEST(SingleInstanceProcess, SecondStartExitsZeroAndAKilledOneNeverBlocks) {
    TempFolder runtime;
    TempFolder config;
    ::chmod(runtime.path().c_str(), 0700);
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path()},
                                                    {"XDG_CONFIG_HOME", config.path()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""}};
    const std::vector<std::string> host = {CORVANE_HOST_BINARY, "--headless",
                                           "--camera-backend=synthetic", "--virtual-camera=off"};
    for (int round = 0; round < 2; ++round) {
        e2e::Child first(host, env, /*pipes=*/true);
        ASSERT_GT(first.pid(), 0);
        const auto status = first.readLine();  // the first status line: it runs
        ASSERT_TRUE(status) << "round " << round;
        EXPECT_NE(status->find("camera="), std::string::npos) << *status;

        e2e::Child second(host, env, /*pipes=*/true);
        const std::string said = second.readAll();
        EXPECT_EQ(said, "ostrel: Corvane is already running; asked it to open the preview window\n");
        const int exit = second.wait();
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;

        // Round 0 ends with a crash (the socket file stays), round 1 with SIGTERM.
        first.kill(round == 0 ? SIGKILL : SIGTERM);
        const int ended = first.wait();
        if (round == 0) {
            EXPECT_TRUE(fs::exists(runtime.path() + "/app.corvane.Ostrel/ostrel.sock"));
        } else {
            EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
        }
    }
}
#endif

}  // namespace
}  // namespace corvane
