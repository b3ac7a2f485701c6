#include "platform/sysext/linux/units.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/sysext/linux/linux_extension_manager.h"
#include "tests/platform/sysext/recording_delegate.h"
#include "tests/platform/sysext/temp_dir.h"

extern char** environ;

namespace corvane::sysext {
namespace {

using testing::readAll;
using testing::TempDir;

TEST(UnitsTest, SocketListensWhereTheCameraSystemsClientsConnect) {
    const auto units = renderUnits("/opt/corvane/bin/ostrel-camera-extension", "1.2.3");
    ASSERT_TRUE(units);
    EXPECT_NE(units->socket.find("\nListenSequentialPacket=%t/app.corvane.Ostrel/camera.sock\n"),
              std::string::npos);
    EXPECT_NE(units->socket.find("\nDirectoryMode=0700\n"), std::string::npos);
    EXPECT_NE(units->socket.find("\nService=ostrel-camera-extension.service\n"), std::string::npos);
    EXPECT_NE(units->socket.find("\nWantedBy=sockets.target\n"), std::string::npos);
    EXPECT_NE(units->service.find("\nExecStart=\"/opt/corvane/bin/ostrel-camera-extension\"\n"),
              std::string::npos);
    EXPECT_EQ(unitVersion(units->socket), "1.2.3");
    EXPECT_EQ(unitVersion(units->service), "1.2.3");
    EXPECT_EQ(units->socket.find('@'), std::string::npos);
    EXPECT_EQ(units->service.find('@'), std::string::npos);
}

TEST(UnitsTest, DaemonPathIsOneLiteralWordOfExecStart) {
    struct Case {
        std::string path;
        std::optional<std::string> execStart;
    };
    const std::vector<Case> cases = {
        {"/home/a b/bin/d", "ExecStart=\"/home/a b/bin/d\""},
        {"/x/100%/d", "ExecStart=\"/x/100%%/d\""},
        {"/x/$HOME/d", "ExecStart=\"/x/$$HOME/d\""},
        {"/x/\"q\\/d", "ExecStart=\"/x/\\\"q\\\\/d\""},
        {"/x/line\nExecStartPre=/bin/evil", std::nullopt},
        {"/x/tab\there", std::nullopt},
        {"relative/d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto units = renderUnits(c.path, "1");
        if (!c.execStart) {
            EXPECT_FALSE(units) << c.path;
            continue;
        }
        ASSERT_TRUE(units) << c.path;
        EXPECT_NE(units->service.find("\n" + *c.execStart + "\n"), std::string::npos)
            << units->service;
    }
    EXPECT_FALSE(renderUnits("/d", "1\n[Service]"));
}

TEST(UnitsTest, VersionIsReadFromTheUnitsOwnKey) {
    EXPECT_EQ(unitVersion("[Unit]\nX-Corvane-Version=0.9.1\n"), "0.9.1");
    EXPECT_EQ(unitVersion("[Unit]\nX-Corvane-Version=0.9.1 \r\n"), "0.9.1");
    EXPECT_EQ(unitVersion("[Unit]\nDescription=X-Corvane-Version=2\n"), "");
    EXPECT_EQ(unitVersion(""), "");
    EXPECT_EQ(installerVersion(), CORVANE_TEST_PROJECT_VERSION);
}

TEST(UnitsTest, LoopbackDeviceIsFoundByItsExactLabel) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> devices;
        bool found;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{{"video0", "Integrated Camera\n"}}, false},
        {{{"video0", "Integrated Camera\n"}, {"video4", "Corvane\n"}}, true},
        {{{"video4", "Corvane"}}, true},
        {{{"video4", "Corvane2\n"}}, false},
        {{{"video4", "corvane\n"}}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ::mkdir((dir.path() + "/v4l").c_str(), 0755);
        for (const auto& [device, name] : c.devices) {
            dir.write("v4l/" + device + "/name", name);
        }
        EXPECT_EQ(loopbackDeviceExists(dir.path() + "/v4l"), c.found);
    }
    EXPECT_FALSE(loopbackDeviceExists("/nonexistent/corvane/video4linux"));
}

class EnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(EnvironmentTest, PathsFollowTheXdgFolders) {
    set("XDG_RUNTIME_DIR", "/run/user/1000");
    set("XDG_DATA_HOME", "/data");
    set("HOME", "/home/u");
    auto found = pathsFromEnvironment();
    ASSERT_TRUE(found.paths) << found.error;
    EXPECT_EQ(found.paths->unitDirectory, "/data/systemd/user");
    EXPECT_EQ(found.paths->socketPath(), "/run/user/1000/app.corvane.Ostrel/camera.sock");
    EXPECT_EQ(found.paths->daemonLogPath(),
              "/run/user/1000/app.corvane.Ostrel/camera-extension.log");
    EXPECT_EQ(found.paths->videoDeviceRoot, "/sys/class/video4linux");
    EXPECT_TRUE(found.paths->daemonExecutable.ends_with("/tests/ostrel-camera-extension"))
        << found.paths->daemonExecutable;

    set("XDG_DATA_HOME", "relative");  // not absolute: ignored, as the XDG rules say
    found = pathsFromEnvironment();
    ASSERT_TRUE(found.paths);
    EXPECT_EQ(found.paths->unitDirectory, "/home/u/.local/share/systemd/user");
}

TEST_F(EnvironmentTest, NoRuntimeFolderNoPaths) {
    set("XDG_RUNTIME_DIR", std::nullopt);
    const auto found = pathsFromEnvironment();
    EXPECT_FALSE(found.paths);
    EXPECT_NE(found.error.find("XDG_RUNTIME_DIR"), std::string::npos);
}

TEST_F(EnvironmentTest, WithoutRuntimeFolderEveryRequestFailsSayingWhy) {
    set("XDG_RUNTIME_DIR", std::nullopt);
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto main = loop.makeQueue("main");
    auto manager = makeLinuxExtensionManager(loop);
    auto delegate = std::make_shared<testing::RecordingDelegate>(main);
    auto request = ActivationRequest::activation(extensionIdentifier(), main);
    request->setDelegate(delegate);
    manager->submitRequest(request);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 1"});
    EXPECT_NE(delegate->errors.at(0).localizedDescription.find("XDG_RUNTIME_DIR"),
              std::string::npos);
}

// systemd's own check of the units, where systemd-analyze is installed.
TEST(UnitsTest, SystemdAcceptsTheUnits) {
    constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";
    if (::access(kAnalyze, X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    TempDir dir;
    const std::string daemon = dir.path() + "/bin dir/ostrel-camera-extension";
    dir.write("bin dir/ostrel-camera-extension", "#!/bin/sh\n");
    ::chmod(daemon.c_str(), 0755);
    const auto units = renderUnits(daemon, "0.1.0");
    ASSERT_TRUE(units);
    const std::string socket = dir.path() + "/" + std::string(kSocketUnitName);
    const std::string service = dir.path() + "/" + std::string(kServiceUnitName);
    dir.write(std::string(kSocketUnitName), units->socket);
    dir.write(std::string(kServiceUnitName), units->service);
    const std::string output = dir.path() + "/verify.txt";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kAnalyze, "--user", "verify", socket, service};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path(), "HOME=" + dir.path(),
                                    "PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=notice"};
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kAnalyze, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    const std::string text = readAll(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace corvane::sysext
