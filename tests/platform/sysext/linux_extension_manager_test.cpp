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
    std::string unitFileState(const std::string& name) override {
        calls.push_back("GetUnitFileState " + name);
        return unitState;
    }
    Status startUnit(const std::string& name) override { return call("StartUnit " + name); }
    Status tryRestartUnit(const std::string& name) override {
        return call("TryRestartUnit " + name);
    }

    bool running = true;
    std::string unitState = "disabled";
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
        paths.packagedUnitDirectory = dir.path() + "/usr/lib/systemd/user";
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
    // The units a package installs for every user, here for `daemon`.
    void packageUnitsFor(const std::string& daemon) const {
        const auto units = renderUnits(daemon, "0.1.0");
        ASSERT_TRUE(units);
        dir.write("usr/lib/systemd/user/" + std::string(kSocketUnitName), units->socket);
        dir.write("usr/lib/systemd/user/" + std::string(kServiceUnitName), units->service);
    }
    [[nodiscard]] bool userUnitExists(std::string_view name) const {
        struct stat st {};
        return ::lstat((paths.unitDirectory + "/" + std::string(name)).c_str(), &st) == 0;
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

// A package's units for this daemon are used as they are: nothing is written to the user's
// folder (copies there would shadow them), and the socket is enabled only where the package
// has not enabled it for every user already.
TEST_F(LinuxExtensionManagerTest, UsesThePackagesUnitsForThisDaemon) {
    struct Case {
        const char* what;
        std::string state;
        std::vector<std::string> calls;
    };
    const std::string socket(kSocketUnitName);
    const std::vector<Case> cases = {
        {"enabled for every user",
         "enabled",
         {"Reload", "GetUnitFileState " + socket, "StartUnit " + socket}},
        {"disabled by the user",
         "disabled",
         {"Reload", "GetUnitFileState " + socket, "EnableUnitFiles " + socket,
          "StartUnit " + socket}},
        {"unknown to the manager",
         "",
         {"Reload", "GetUnitFileState " + socket, "EnableUnitFiles " + socket,
          "StartUnit " + socket}},
    };
    addLoopbackDevice();
    packageUnitsFor(paths.daemonExecutable);
    for (const auto& c : cases) {
        services->calls.clear();
        services->unitState = c.state;
        auto manager = makeManager();
        auto delegate = submit(*manager);
        loop.runUntilIdle();

        EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"}) << c.what;
        EXPECT_EQ(services->calls, c.calls) << c.what;
        EXPECT_FALSE(userUnitExists(kSocketUnitName)) << c.what;
        EXPECT_FALSE(userUnitExists(kServiceUnitName)) << c.what;
    }
}

// Units a package installed for another copy of the daemon (a source build run from its own
// folder beside the package) would start a daemon that refuses this host: the user's own
// units are written as without a package.
TEST_F(LinuxExtensionManagerTest, PackagedUnitsOfAnotherDaemonAreNotUsed) {
    addLoopbackDevice();
    packageUnitsFor("/usr/bin/ostrel-camera-extension");
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(services->calls, kInstallCalls);
    EXPECT_EQ(unitVersion(unit(kServiceUnitName)), "0.1.0");
}

// Copies an earlier install left in the user's folder would shadow the package's units:
// they go, and the daemon they may have started is restarted. Another version's copies are
// asked about first, as any replacement is.
TEST_F(LinuxExtensionManagerTest, UserCopiesGiveWayToThePackagesUnits) {
    struct Case {
        const char* version;
        ReplacementAction answer;
        std::vector<std::string> answers;
        bool copiesRemain;
    };
    const std::vector<Case> cases = {
        {"0.1.0", ReplacementAction::replace, {"finished 0"}, false},
        {"0.0.9", ReplacementAction::replace, {"replace 0.0.9 with 0.1.0", "finished 0"}, false},
        {"0.0.9",
         ReplacementAction::cancel,
         {"replace 0.0.9 with 0.1.0", "failed app.corvane.sysext 11"},
         true},
    };
    addLoopbackDevice();
    packageUnitsFor(paths.daemonExecutable);
    const std::string socket(kSocketUnitName);
    for (const auto& c : cases) {
        services->calls.clear();
        installUnitsOf(c.version);
        auto manager = makeManager("0.1.0");
        auto delegate = submit(*manager);
        delegate->answer = c.answer;
        loop.runUntilIdle();

        EXPECT_EQ(delegate->calls, c.answers) << c.version;
        EXPECT_EQ(userUnitExists(kSocketUnitName), c.copiesRemain) << c.version;
        EXPECT_EQ(userUnitExists(kServiceUnitName), c.copiesRemain) << c.version;
        const std::vector<std::string> calls =
            c.copiesRemain
                ? std::vector<std::string>{}
                : std::vector<std::string>{
                      "Reload", "GetUnitFileState " + socket, "EnableUnitFiles " + socket,
                      "TryRestartUnit ostrel-camera-extension.service", "StartUnit " + socket};
        EXPECT_EQ(services->calls, calls) << c.version;
    }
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

// The device is an extra: the daemon is installed and running whatever the helper says, so
// the request completes, with a note saying who misses "Corvane" and how to add it later.
TEST_F(LinuxExtensionManagerTest, WithoutTheDeviceTheInstallCompletesWithANote) {
    struct Case {
        const char* what;
        bool available;
        HelperRun run;
        std::vector<std::string> answers;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"no pkexec",
         false,
         {},
         {"finished 0"},
         loopbackNote(LoopbackShortfall::helperUnavailable)},
        {"pkexec cannot start",
         true,
         {HelperRun::Kind::notStarted, 0, "pkexec is not installed"},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::helperUnavailable)},
        {"module shared with other devices",
         true,
         {HelperRun::Kind::exited, kHelperModuleShared, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::moduleShared)},
        {"prompt dismissed",
         true,
         {HelperRun::Kind::exited, kPkexecDismissed, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::administratorRefused)},
        {"not authorised",
         true,
         {HelperRun::Kind::exited, kPkexecNotAuthorized, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::administratorRefused)},
        {"module for another kernel",
         true,
         {HelperRun::Kind::exited, kHelperNeedsReboot, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::moduleNotForKernel)},
        {"no device after success",
         true,
         {HelperRun::Kind::exited, 0, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::deviceDidNotAppear)},
        {"helper failed",
         true,
         {HelperRun::Kind::exited, 2, {}},
         {"approval", "finished 0"},
         loopbackNote(LoopbackShortfall::helperFailed, 2)},
    };
    for (const auto& c : cases) {
        services->calls.clear();
        helper->available = c.available;
        helper->result = c.run;
        auto manager = makeManager();
        auto delegate = submit(*manager);
        loop.runUntilIdle();

        EXPECT_EQ(delegate->calls, c.answers) << c.what;
        EXPECT_EQ(delegate->notes, std::vector<std::string>{c.note}) << c.what;
        EXPECT_EQ(services->calls, kInstallCalls) << c.what << ": the daemon's socket is started";
    }
    // Each note opens with one short line of what the user cannot do, then says how to fix
    // it, with the command on a line of its own.
    for (const auto& c : cases) {
        EXPECT_EQ(c.note.rfind("Apps that open cameras as video devices won’t see “Corvane”.\n", 0),
                  0u)
            << c.note;
        EXPECT_NE(c.note.find("\n    ostrel --install-extension\n"), std::string::npos) << c.note;
    }
    EXPECT_NE(loopbackNote(LoopbackShortfall::helperFailed, 2).find("helper status 2"),
              std::string::npos);
    EXPECT_NE(loopbackNote(LoopbackShortfall::moduleNotForKernel).find("restart"),
              std::string::npos);
}

TEST_F(LinuxExtensionManagerTest, WithTheDeviceThereIsNoNote) {
    addLoopbackDevice();
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();
    EXPECT_EQ(delegate->notes, std::vector<std::string>{""});
}

// Every failure of the Linux installer is of its own domain, with a sentence true on Linux
// that says what happened and what the user can do.
TEST_F(LinuxExtensionManagerTest, FailuresAreLinuxErrorsWithLinuxSentences) {
    struct Case {
        LinuxErrorCode code;
        std::string detail;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {LinuxErrorCode::environmentIncomplete, "HOME is not set.",
         "The camera extension cannot be installed: HOME is not set. Start Ostrel from your "
         "desktop session and try again."},
        {LinuxErrorCode::unknownExtension, "x.y",
         "No camera extension is known as “x.y”. Reinstall Corvane and try again."},
        {LinuxErrorCode::daemonMissing, "/opt/c/bin/ostrel-camera-extension",
         "The camera extension’s program is missing (/opt/c/bin/ostrel-camera-extension). "
         "Reinstall Corvane and try again."},
        {LinuxErrorCode::unusableDaemonPath, "/a\tb",
         "The camera extension’s path cannot be used in a systemd unit (/a\tb). Install Corvane "
         "in a folder whose absolute path has no control characters and try again."},
        {LinuxErrorCode::unitsNotWritten, "/u: Not a directory",
         "The camera extension’s systemd units could not be written (/u: Not a directory). Make "
         "sure your systemd user folder can be written and try again."},
        {LinuxErrorCode::userManagerRefused, "Access denied",
         "Your systemd user manager refused to start the camera extension (Access denied). "
         "Check “systemctl --user status ostrel-camera-extension.socket” and try again."},
        {LinuxErrorCode::directStartFailed, "it crashed",
         "No systemd user manager runs, and starting the camera extension directly failed (it "
         "crashed). Try again; if it fails again, its log, "
         "$XDG_RUNTIME_DIR/app.corvane.Ostrel/camera-extension.log, tells why."},
    };
    for (const auto& c : cases) {
        const Error e = linuxError(c.code, c.detail);
        EXPECT_EQ(e.domain, kLinuxErrorDomain);
        EXPECT_FALSE(e.isInstallerError());
        EXPECT_EQ(e.code, static_cast<long>(c.code));
        EXPECT_EQ(e.localizedDescription, c.sentence);
        for (const char* macOnly : {"macOS", "Mac", "System Settings", "Developer ID"}) {
            EXPECT_EQ(e.localizedDescription.find(macOnly), std::string::npos) << c.sentence;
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

    // A container: no polkit, so the camera serves socket clients only, and says so.
    std::filesystem::remove(paths.videoDeviceRoot + "/video7/name");
    helper->available = false;
    auto again = submit(*manager);
    loop.runUntilIdle();
    EXPECT_EQ(again->calls, std::vector<std::string>{"finished 0"});
    EXPECT_EQ(again->notes,
              std::vector<std::string>{loopbackNote(LoopbackShortfall::helperUnavailable)});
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

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 7"});
    EXPECT_EQ(delegate->errors[0], linuxError(LinuxErrorCode::directStartFailed, "it crashed"));
    EXPECT_EQ(helper->runs, 0);
}

TEST_F(LinuxExtensionManagerTest, MissingDaemonIsALinuxError) {
    std::filesystem::remove(paths.daemonExecutable);
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 3"});
    EXPECT_EQ(delegate->errors[0],
              linuxError(LinuxErrorCode::daemonMissing, paths.daemonExecutable));
    EXPECT_TRUE(services->calls.empty());
    EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(LinuxExtensionManagerTest, UnknownIdentifierIsALinuxError) {
    auto manager = makeManager();
    auto delegate = submit(*manager, "app.corvane.Ostrel.Other");
    loop.runUntilIdle();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 2"});
    EXPECT_FALSE(std::filesystem::exists(paths.unitDirectory));
}

TEST_F(LinuxExtensionManagerTest, RefusalBySystemdIsDescribed) {
    addLoopbackDevice();
    services->refuse = "StartUnit";
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 6"});
    EXPECT_EQ(delegate->errors[0], linuxError(LinuxErrorCode::userManagerRefused, "Access denied"));
}

TEST_F(LinuxExtensionManagerTest, UnwritableUnitFolderIsDescribed) {
    addLoopbackDevice();
    dir.write("data/systemd", "a file where the folder should be");
    auto manager = makeManager();
    auto delegate = submit(*manager);
    loop.runUntilIdle();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"failed app.corvane.sysext.linux 5"});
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
