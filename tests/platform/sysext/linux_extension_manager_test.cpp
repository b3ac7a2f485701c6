#include "platform/sysext/linux/linux_extension_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/manual_run_loop.h"
#include "tests/platform/sysext/recording_delegate.h"
#include "tests/platform/sysext/temp_dir.h"

namespace corvane::sysext {
namespace {

using testing::readAll;
using testing::RecordingDelegate;
using testing::TempDir;

// The user's systemd as a list of the calls it got; `refuse` names a call that fails.
class FakeServices final : public UserServiceManager {
  public:
    bool isRunning() override { return running; }
    Status reload() override { return call("Reload"); }
    Status enableUnitFiles(const std::vector<std::string>& names) override {
        std::string line = "EnableUnitFiles";
        for (const auto& n : names) {
            line += " " + n;
        }
        return call(line);
    }
    Status startUnit(const std::string& name) override { return call("StartUnit " + name); }
    Status tryRestartUnit(const std::string& name) override {
        return call("TryRestartUnit " + name);
    }

    bool running = true;
    std::string refuse;
    std::vector<std::string> calls;

  private:
    Status call(std::string line) {
        calls.push_back(line);
        return line.starts_with(refuse) && !refuse.empty() ? Status::failure("Access denied")
                                                           : Status::success();
    }
};

class FakeHelper final : public PrivilegedHelper {
  public:
    bool isAvailable() override { return available; }
    HelperRun createLoopbackDevice() override {
        ++runs;
        if (onRun) {
            onRun();
        }
        return result;
    }
    bool available = true;
    HelperRun result;
    std::function<void()> onRun;
    int runs = 0;
};

class FakeLauncher final : public DaemonLauncher {
  public:
    bool isListening(const std::string& socketPath) override {
        checked.push_back(socketPath);
        return listening;
    }
    Status start(const std::string& executable, const std::string& logPath,
                 const std::string& socketPath) override {
        starts.push_back(executable + " > " + logPath + " @ " + socketPath);
        return status;
    }
    bool listening = false;
    Status status = Status::success();
    std::vector<std::string> checked;
    std::vector<std::string> starts;
};

class LinuxExtensionManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths.daemonExecutable = dir.path() + "/bin/ostrel-camera-extension";
        paths.unitDirectory = dir.path() + "/data/systemd/user";
        paths.runtimeDirectory = dir.path() + "/run";
        paths.videoDeviceRoot = dir.path() + "/sys/class/video4linux";
        dir.write("bin/ostrel-camera-extension", "#!/bin/sh\n");
        ::chmod(paths.daemonExecutable.c_str(), 0755);
        ::mkdir(paths.runtimeDirectory.c_str(), 0700);
        dir.write("sys/class/video4linux/video0/name", "Integrated Camera\n");
    }

    void addLoopbackDevice() const { dir.write("sys/class/video4linux/video7/name", "Corvane\n"); }

    std::shared_ptr<LinuxExtensionManager> makeManager(std::string version = "0.1.0") {
        return LinuxExtensionManager::create(paths, {services, helper, launcher}, loop,
                                             std::move(version));
    }

    std::shared_ptr<RecordingDelegate> submit(LinuxExtensionManager& manager,
                                              std::string identifier = extensionIdentifier()) {
        auto delegate = std::make_shared<RecordingDelegate>(main);
        auto request = ActivationRequest::activation(std::move(identifier), main);
        request->setDelegate(delegate);
        manager.submitRequest(request);
        delegates.push_back(delegate);
        return delegate;
    }

    [[nodiscard]] std::string unit(std::string_view name) const {
        return readAll(paths.unitDirectory + "/" + std::string(name));
    }
    void installUnitsOf(std::string_view version) const {
        const auto units = renderUnits(paths.daemonExecutable, version);
        ASSERT_TRUE(units);
        dir.write("data/systemd/user/" + std::string(kSocketUnitName), units->socket);
        dir.write("data/systemd/user/" + std::string(kServiceUnitName), units->service);
    }

    TempDir dir;
    InstallerPaths paths;
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<dispatch::Queue> main = loop.makeQueue(queueLabel("main"));
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
};

const std::vector<std::string> kInstallCalls = {"Reload",
                                                "EnableUnitFiles ostrel-camera-extension.socket",
                                                "StartUnit ostrel-camera-extension.socket"};

TEST_F(LinuxExtensionManagerTest, InstallsTheUnitsAndStartsTheSocket) {
    addLoopbackDevice();
    auto manager = makeManager();
    auto delegate = submit(*manager);
    EXPECT_TRUE(delegate->calls.empty());  // the work runs on the manager's own queue
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"});
    EXPECT_FALSE(delegate->offQueue);
    EXPECT_EQ(services->calls, kInstallCalls);
    EXPECT_EQ(unitVersion(unit(kSocketUnitName)), "0.1.0");
    EXPECT_EQ(unitVersion(unit(kServiceUnitName)), "0.1.0");
    EXPECT_NE(unit(kServiceUnitName).find("ExecStart=\"" + paths.daemonExecutable + "\""),
              std::string::npos);
    EXPECT_EQ(helper->runs, 0);
    EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(LinuxExtensionManagerTest, ReplacesUnitsOfAnotherVersionReportingBoth) {
    addLoopbackDevice();
    installUnitsOf("0.0.9");
    auto manager = makeManager("0.1.0");
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"replace 0.0.9 with 0.1.0", "finished 0"}));
    EXPECT_EQ(unitVersion(unit(kServiceUnitName)), "0.1.0");
    EXPECT_EQ(services->calls,
              (std::vector<std::string>{"Reload", "EnableUnitFiles ostrel-camera-extension.socket",
                                        "TryRestartUnit ostrel-camera-extension.service",
                                        "StartUnit ostrel-camera-extension.socket"}));
}

TEST_F(LinuxExtensionManagerTest, CanceledReplacementKeepsTheInstalledUnits) {
    installUnitsOf("0.2.0");
    const std::string before = unit(kServiceUnitName);
    auto manager = makeManager("0.1.0");
    auto delegate = submit(*manager);
    delegate->answer = ReplacementAction::cancel;
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"replace 0.2.0 with 0.1.0",
                                                         "failed app.corvane.sysext 11"}));
    EXPECT_EQ(unit(kServiceUnitName), before);
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(LinuxExtensionManagerTest, UnitsInstalledExactlySoAreNotReplacedAgain) {
    addLoopbackDevice();
    installUnitsOf("0.1.0");
    auto manager = makeManager("0.1.0");
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(services->calls, kInstallCalls);
}

TEST_F(LinuxExtensionManagerTest, MissingDeviceNeedsApprovalThenFinishesOnceCreated) {
    helper->onRun = [this] { addLoopbackDevice(); };
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval", "finished 0"}));
    EXPECT_EQ(helper->runs, 1);
    EXPECT_FALSE(delegate->offQueue);
}

TEST_F(LinuxExtensionManagerTest, HelperEndingsBecomeResultsOrErrors) {
    struct Case {
        HelperRun run;
        std::string answer;
        std::string descriptionPart;
    };
    const std::vector<Case> cases = {
        {{HelperRun::Kind::exited, 126, {}}, "failed app.corvane.sysext 13", "approval"},
        {{HelperRun::Kind::exited, 127, {}}, "failed app.corvane.sysext 13", "approval"},
        {{HelperRun::Kind::exited, kHelperNeedsReboot, {}}, "finished 1", ""},
        {{HelperRun::Kind::exited, 0, {}}, "failed app.corvane.sysext 1", "did not appear"},
        {{HelperRun::Kind::exited, 2, {}}, "failed app.corvane.sysext 1", "helper status 2"},
        {{HelperRun::Kind::notStarted, 0, "pkexec is not installed"},
         "failed app.corvane.sysext 1",
         "pkexec is not installed"},
    };
    for (const auto& c : cases) {
        helper->result = c.run;
        auto manager = makeManager();
        auto delegate = submit(*manager);
        loop.runUntilIdle();

        EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval", c.answer}))
            << "status " << c.run.exitStatus;
        if (!c.descriptionPart.empty()) {
            ASSERT_EQ(delegate->errors.size(), 1U);
            EXPECT_NE(delegate->errors[0].localizedDescription.find(c.descriptionPart),
                      std::string::npos)
                << delegate->errors[0].localizedDescription;
        }
    }
}

TEST_F(LinuxExtensionManagerTest, WithoutUserManagerStartsTheDaemonDirectly) {
    addLoopbackDevice();
    services->running = false;
    ::rmdir(paths.runtimeDirectory.c_str());
    ::mkdir(paths.runtimeDirectory.c_str(), 0755);
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"});
    const std::string folder = paths.runtimeDirectory + "/app.corvane.Ostrel";
    EXPECT_EQ(launcher->starts,
              std::vector<std::string>{paths.daemonExecutable + " > " + folder +
                                       "/camera-extension.log @ " + folder + "/camera.sock"});
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_TRUE(services->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(paths.unitDirectory));
}

TEST_F(LinuxExtensionManagerTest, WithoutUserManagerTheDeviceIsMadeWherePolkitCan) {
    services->running = false;
    launcher->listening = true;
    helper->onRun = [this] { addLoopbackDevice(); };
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approval", "finished 0"}));

    // A container: no polkit, so the camera serves socket clients only.
    std::filesystem::remove(paths.videoDeviceRoot + "/video7/name");
    helper->available = false;
    auto again = submit(*manager);
    loop.runUntilIdle();
    EXPECT_EQ(again->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(helper->runs, 1);
}

TEST_F(LinuxExtensionManagerTest, WithoutUserManagerARunningDaemonIsKept) {
    addLoopbackDevice();
    services->running = false;
    launcher->listening = true;
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(launcher->checked, std::vector<std::string>{paths.socketPath()});
    EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(LinuxExtensionManagerTest, WithoutUserManagerAFailedStartSaysSo) {
    services->running = false;
    launcher->status = Status::failure("it crashed");
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext 1"});
    EXPECT_EQ(delegate->errors[0].localizedDescription,
              "No systemd user manager runs, and starting the camera extension directly failed: "
              "it crashed");
    EXPECT_EQ(helper->runs, 0);
}

TEST_F(LinuxExtensionManagerTest, MissingDaemonFailsWithCodeFour) {
    std::filesystem::remove(paths.daemonExecutable);
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext 4"});
    EXPECT_NE(delegate->errors[0].localizedDescription.find(paths.daemonExecutable),
              std::string::npos);
    EXPECT_TRUE(services->calls.empty());
    EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(LinuxExtensionManagerTest, UnknownIdentifierFailsWithCodeFour) {
    auto manager = makeManager();
    auto delegate = submit(*manager, "app.corvane.Ostrel.Other");
    loop.runUntilIdle();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext 4"});
    EXPECT_FALSE(std::filesystem::exists(paths.unitDirectory));
}

TEST_F(LinuxExtensionManagerTest, RefusalBySystemdIsDescribed) {
    addLoopbackDevice();
    services->refuse = "StartUnit";
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext 1"});
    EXPECT_EQ(delegate->errors[0].localizedDescription,
              "The systemd user manager refused the camera extension: Access denied");
}

TEST_F(LinuxExtensionManagerTest, UnwritableUnitFolderIsDescribed) {
    addLoopbackDevice();
    dir.write("data/systemd", "a file where the folder should be");
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext 1"});
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(LinuxExtensionManagerTest, SecondRequestSupersedesTheFirst) {
    auto manager = makeManager();
    std::shared_ptr<RecordingDelegate> second;
    // The user asks again while the administrator prompt of the first request is open.
    helper->onRun = [&] {
        second = submit(*manager);
        addLoopbackDevice();
    };
    auto first = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(first->calls, (std::vector<std::string>{"approval", "failed app.corvane.sysext 12"}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(helper->runs, 1);
}

TEST_F(LinuxExtensionManagerTest, RequestSubmittedTwiceBeforeWorkStartsRunsOnce) {
    addLoopbackDevice();
    auto manager = makeManager();
    auto first = submit(*manager);
    auto second = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(first->calls, std::vector<std::string>{"failed app.corvane.sysext 12"});
    EXPECT_EQ(second->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(services->calls, kInstallCalls);
}

TEST_F(LinuxExtensionManagerTest, NothingHappensOnceTheManagerIsGone) {
    auto manager = makeManager();
    auto delegate = submit(*manager);
    manager.reset();
    loop.runUntilIdle();
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(services->calls.empty());
}

}  // namespace
}  // namespace corvane::sysext
