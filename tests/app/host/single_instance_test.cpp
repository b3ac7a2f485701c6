// One host per user: the claim in one folder, the hand-over of a later start's request to
// the running instance and its answer, a stale socket left by a crash, silent peers, what
// is refused, and the real ostrel started twice.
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
#include <functional>
#include <mutex>
#include <optional>

#include "platform/dispatch/run_loop.h"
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
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Serves on a queue of its own: a later start in the test's thread waits for the answer.
    void serve(InstanceClaim& claim) {
        claim.server->serve(
            queue_, [this](InstanceRequest request, InstanceServer::Responder respond) {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                respond(InstanceReply{
                    {"did " + (request.arguments.empty() ? std::string("nothing")
                                                         : request.arguments.front())},
                    request.arguments.empty() ? 0 : 2});
            });
    }
    std::vector<InstanceRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    TempFolder runtime_;
    const std::string folder_ = runtime_.path() + "/app.corvane.Ostrel";
    std::shared_ptr<dispatch::Queue> queue_ =
        std::make_shared<dispatch::SerialQueue>("instance", dispatch::QualityOfService::standard);
    std::mutex mutex_;
    std::vector<InstanceRequest> requests_;
};

TEST_F(SingleInstanceTest, FirstStartListensInAPrivateFolderAndALaterOneHandsItsRequestOver) {
    auto first = claimInstance(folder_, {});
    ASSERT_EQ(first.result, InstanceClaim::Result::first) << first.message;
    ASSERT_TRUE(first.server);
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(folder_ + "/ostrel.sock"), 0600u);
    serve(first);

    // The request reaches the running instance with the token and the arguments; its answer
    // comes back whole.
    auto second = claimInstance(folder_, {"launcher-token", {"--warmth=0.5", "a b"}});
    EXPECT_EQ(second.result, InstanceClaim::Result::handedOver) << second.message;
    EXPECT_FALSE(second.server);
    EXPECT_EQ(second.reply, (InstanceReply{{"did --warmth=0.5"}, 2}));

    auto third = claimInstance(folder_, {});
    EXPECT_EQ(third.result, InstanceClaim::Result::handedOver);
    EXPECT_EQ(third.reply, (InstanceReply{{"did nothing"}, 0}));
    EXPECT_EQ(requests(), (std::vector<InstanceRequest>{{"launcher-token", {"--warmth=0.5", "a b"}},
                                                        {"", {}}}));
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
    auto claim = claimInstance(folder_, {});
    ASSERT_EQ(claim.result, InstanceClaim::Result::first) << claim.message;
    EXPECT_EQ(modeOf(folder_), 0700u);
    serve(claim);
    EXPECT_EQ(claimInstance(folder_, {}).result, InstanceClaim::Result::handedOver);

    // The instance ends: the next start is the instance again.
    claim.server.reset();
    auto next = claimInstance(folder_, {});
    EXPECT_EQ(next.result, InstanceClaim::Result::first) << next.message;
}

// Peers that connect and say nothing, or half a line, or never read their answer: each
// later start is answered all the same, at once.
TEST_F(SingleInstanceTest, SilentPeersHoldUpNoOther) {
    auto claim = claimInstance(folder_, {});
    ASSERT_EQ(claim.result, InstanceClaim::Result::first) << claim.message;
    serve(claim);
    const auto connectPeer = [&](const std::string& says) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (folder_ + "/ostrel.sock").c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, says.data(), says.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(says.size()));
        return fd;
    };
    std::vector<int> silent = {connectPeer(""), connectPeer(""), connectPeer("ostrel/1 arg=")};
    // One that asks and never reads its answer.
    silent.push_back(connectPeer("ostrel/1 arg=--tint=1\n"));
    for (int round = 0; round < 3; ++round) {
        auto later = claimInstance(folder_, {"", {"--warmth=" + std::to_string(round)}});
        EXPECT_EQ(later.result, InstanceClaim::Result::handedOver) << later.message;
        EXPECT_EQ(later.reply.lines,
                  (std::vector<std::string>{"did --warmth=" + std::to_string(round)}));
    }
    for (const int fd : silent) {
        ::close(fd);
    }
}

TEST_F(SingleInstanceTest, ALockOrFolderThatIsNotOursRefusesToStartSayingWhatToRemove) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> plant;
        std::string removes;  // the path the message names
    };
    const std::vector<Case> cases = {
        {"a symbolic link at the lock",
         [](const std::string& folder) {
             ::mkdir(folder.c_str(), 0700);
             ASSERT_EQ(::symlink("/tmp/elsewhere.lock", (folder + "/ostrel.lock").c_str()), 0);
         },
         "/ostrel.lock"},
        {"a dangling link to a file of another lock",
         [](const std::string& folder) {
             ::mkdir(folder.c_str(), 0700);
             ASSERT_EQ(
                 ::symlink((folder + "/other.lock").c_str(), (folder + "/ostrel.lock").c_str()), 0);
         },
         "/ostrel.lock"},
        {"a folder at the lock",
         [](const std::string& folder) {
             ::mkdir(folder.c_str(), 0700);
             ASSERT_EQ(::mkdir((folder + "/ostrel.lock").c_str(), 0700), 0);
         },
         "/ostrel.lock"},
        {"a symbolic link at the folder",
         [](const std::string& folder) { ASSERT_EQ(::symlink("/tmp", folder.c_str()), 0); }, ""},
    };
    for (const auto& c : cases) {
        TempFolder runtime;
        const std::string folder = runtime.path() + "/app.corvane.Ostrel";
        c.plant(folder);
        auto claim = claimInstance(folder, {});
        EXPECT_EQ(claim.result, InstanceClaim::Result::refused) << c.what << ": " << claim.message;
        EXPECT_FALSE(claim.server) << c.what;
        EXPECT_NE(claim.message.find("emove it (rm "), std::string::npos)
            << c.what << ": " << claim.message;
        EXPECT_NE(claim.message.find(folder + c.removes + "'"), std::string::npos)
            << c.what << ": " << claim.message;
    }
}

std::map<std::string, std::string> hostEnvironment(const TempFolder& runtime,
                                                   const TempFolder& config) {
    ::chmod(runtime.path().c_str(), 0700);
    return {{"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_CONFIG_HOME", config.path()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

// Reads the child's stdout until a line contains `text`; the lines read on the way.
std::optional<std::string> lineWith(e2e::Child& child, const std::string& text) {
    while (auto line = child.readLine()) {
        if (line->find(text) != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

// The real program: a second start, headless or not, exits 0 with one line; one killed
// with SIGKILL leaves its socket behind, and the next start runs all the same.
TEST(SingleInstanceProcess, SecondStartExitsZeroAndAKilledOneNeverBlocks) {
    TempFolder runtime;
    TempFolder config;
    const auto env = hostEnvironment(runtime, config);
    const std::vector<std::string> host = {CORVANE_HOST_BINARY, "--headless",
                                           "--camera-backend=synthetic", "--virtual-camera=off"};
    for (int round = 0; round < 2; ++round) {
        e2e::Child first(host, env, /*pipes=*/true);
        ASSERT_GT(first.pid(), 0);
        const auto status = first.readLine();  // the first status line: it runs
        ASSERT_TRUE(status) << "round " << round;
        EXPECT_NE(status->find("camera="), std::string::npos) << *status;

        e2e::Child second({CORVANE_HOST_BINARY}, env, /*pipes=*/true);
        const std::string said = second.readAll();
        EXPECT_EQ(said,
                  "ostrel: Corvane is already running without windows (headless); there is no "
                  "preview window to open\n");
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

// A later start's options are carried out by the running one as the user's own actions,
// and the later start says what was done and ends with the status of the answer.
TEST(SingleInstanceProcess, ALaterStartsOptionsAreCarriedOutByTheRunningOne) {
    TempFolder runtime;
    TempFolder config;
    const auto env = hostEnvironment(runtime, config);
    e2e::Child first(
        {CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic", "--virtual-camera=off"},
        env, /*pipes=*/true);
    ASSERT_TRUE(lineWith(first, "camera="));

    struct Case {
        std::vector<std::string> arguments;
        int exit;
        std::string stdoutText;
        std::string stderrLine;   // the first line on stderr, when there is one
        std::string statusAfter;  // in the running one's status line afterwards
    };
    const std::vector<Case> cases = {
        {{"--warmth=0.5"},
         0,
         "ostrel: Corvane is already running; it set the warmth to 0.50\n",
         "",
         "warmth=0.50"},
        {{"--tint=-20", "--contrast=0.25"},
         0,
         "ostrel: Corvane is already running; it set the contrast to 0.25; set the tint to "
         "-20.0\n",
         "",
         "contrast=0.25 warmth=0.50 tint=-20.0"},
        {{"--virtual-camera=off", "--camera-backend=v4l2"},
         0,
         "ostrel: Corvane is already running; it turned the virtual camera off\n"
         "--camera-backend takes effect only when Corvane starts\n",
         "",
         "virtual-camera=off"},
        {{"--camera=synthetic:test-pattern"},
         0,
         "ostrel: Corvane is already running; it selected the camera Test Pattern Camera "
         "(synthetic:test-pattern)\n",
         "",
         "camera=Test Pattern Camera"},
        // Refused by the running one: nothing is done, and the later start says why.
        {{"--camera=usb:nonexistent", "--warmth=-1"},
         2,
         "",
         "ostrel: Corvane is already running; no camera with ID 'usb:nonexistent'. Cameras:",
         "warmth=0.50"},
        // Refused by the later start itself, before it asks.
        {{"--warmth=7"},
         2,
         "",
         "ostrel: --warmth must lie between -1 and 1, not '7'",
         "warmth=0.50"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {CORVANE_HOST_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        e2e::Child later(argv, env, /*pipes=*/true);
        EXPECT_EQ(later.readAll(), c.stdoutText) << c.arguments.front();
        const int exit = later.wait();
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == c.exit)
            << c.arguments.front() << ": " << exit;
        const auto errors = later.stderrLines();
        if (c.stderrLine.empty()) {
            EXPECT_TRUE(errors.empty()) << c.arguments.front() << ": " << errors.front();
        } else {
            ASSERT_FALSE(errors.empty()) << c.arguments.front();
            EXPECT_EQ(errors.front(), c.stderrLine);
        }
        first.kill(SIGUSR1);
        EXPECT_TRUE(lineWith(first, c.statusAfter)) << c.arguments.front();
    }
    first.kill(SIGTERM);
    const int ended = first.wait();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// The desktop application started from the application list (stdout not a terminal)
// prints its status line only when asked with SIGUSR1. (Qt's offscreen platform stands in
// for a display.)
TEST(SingleInstanceProcess, TheDesktopApplicationPrintsItsStatusOnlyOnSigusr1) {
    TempFolder runtime;
    TempFolder config;
    auto env = hostEnvironment(runtime, config);
    env["DISPLAY"] = ":corvane-test";
    env["QT_QPA_PLATFORM"] = "offscreen";
    e2e::Child host({CORVANE_HOST_BINARY, "--camera-backend=synthetic", "--virtual-camera=off"},
                    env, /*pipes=*/true);
    const auto started = host.readLine();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->rfind("ostrel: no tray on this desktop", 0), 0u) << *started;
    host.kill(SIGUSR1);
    const auto status = host.readLine();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("camera=Test Pattern Camera", 0), 0u) << *status;
    host.kill(SIGTERM);
    EXPECT_EQ(host.readAll(), "ostrel: stopped\n");
    const int ended = host.wait();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

}  // namespace
}  // namespace corvane
