// The Linux installer on real threads: its work queue apart from the main run loop, as in the
// host. Run under ThreadSanitizer; waits are on the run loop and on futures, never on time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/run_loop.h"
#include "platform/sysext/linux/linux_extension_manager.h"
#include "tests/platform/sysext/temp_dir.h"

namespace corvane::sysext {
namespace {

using testing::TempDir;

class QuietServices final : public UserServiceManager {
  public:
    bool isRunning() override { return true; }
    Status reload() override { return Status::success(); }
    Status enableUnitFiles(const std::vector<std::string>&) override { return Status::success(); }
    std::string unitFileState(const std::string&) override { return "disabled"; }
    Status startUnit(const std::string&) override { return Status::success(); }
    Status tryRestartUnit(const std::string&) override { return Status::success(); }
};

class NoLauncher final : public DaemonLauncher {
  public:
    bool isListening(const std::string&) override { return true; }
    Status start(const std::string&, const std::string&, const std::string&) override {
        return Status::failure("not expected");
    }
};

// The first run blocks the work queue as an administrator prompt would, until the test
// lets it go; then the device exists.
class BlockingHelper final : public PrivilegedHelper {
  public:
    explicit BlockingHelper(const TempDir& dir) : dir_(dir) {}
    bool isAvailable() override { return true; }
    HelperRun createLoopbackDevice() override {
        if (runs_++ == 0) {
            entered.set_value();
            released_.wait();
        }
        dir_.write("v4l/video3/name", "Corvane\n");
        return {HelperRun::Kind::exited, 0, {}};
    }
    std::promise<void> entered;
    std::promise<void> release;

  private:
    const TempDir& dir_;
    std::shared_future<void> released_ = release.get_future().share();
    int runs_ = 0;  // work queue only
};

// Records answers on the main loop and stops it once `expected` answers have come.
class CountingDelegate final : public RequestDelegate {
  public:
    CountingDelegate(dispatch::RunLoop& loop, std::vector<std::string>& log, std::size_t& count,
                     std::size_t expected, std::string name)
        : loop_(loop), log_(log), count_(count), expected_(expected), name_(std::move(name)) {}
    ReplacementAction actionForReplacingExtension(const ActivationRequest&,
                                                  const ExtensionProperties&,
                                                  const ExtensionProperties&) override {
        note("replace");
        return ReplacementAction::replace;
    }
    void requestNeedsUserApproval(const ActivationRequest&) override { note("approval"); }
    void requestDidFinish(const ActivationRequest&, RequestResult r, const std::string&) override {
        note("finished " + std::to_string(static_cast<long>(r)));
    }
    void requestDidFail(const ActivationRequest&, const Error& e) override {
        note("failed " + std::to_string(e.code));
    }

  private:
    void note(const std::string& what) {
        EXPECT_TRUE(loop_.isCurrent());
        log_.push_back(name_ + " " + what);
        if (++count_ == expected_) {
            loop_.stop();
        }
    }
    dispatch::RunLoop& loop_;
    std::vector<std::string>& log_;
    std::size_t& count_;
    std::size_t expected_;
    std::string name_;
};

TEST(LinuxExtensionManagerThreadsTest, RequestSupersededWhileThePromptIsOpen) {
    TempDir dir;
    InstallerPaths paths;
    paths.daemonExecutable = dir.path() + "/ostrel-camera-extension";
    paths.unitDirectory = dir.path() + "/units";
    paths.runtimeDirectory = dir.path();
    paths.videoDeviceRoot = dir.path() + "/v4l";
    dir.write("ostrel-camera-extension", "#!/bin/sh\n");
    ::chmod(paths.daemonExecutable.c_str(), 0755);

    dispatch::SerialQueueFactory queues;
    auto main = std::make_shared<dispatch::RunLoop>(queueLabel("main"));
    auto helper = std::make_shared<BlockingHelper>(dir);
    auto manager = LinuxExtensionManager::create(
        paths, {std::make_shared<QuietServices>(), helper, std::make_shared<NoLauncher>()}, queues);

    std::vector<std::string> log;
    std::size_t count = 0;
    // first: approval, then superseded while its prompt is open; second: finished, since the
    // first prompt, once granted, still made the device.
    auto first = std::make_shared<CountingDelegate>(*main, log, count, 3, "first");
    auto second = std::make_shared<CountingDelegate>(*main, log, count, 3, "second");
    auto entered = helper->entered.get_future();

    main->async([&] {
        auto request = ActivationRequest::activation(extensionIdentifier(), main);
        request->setDelegate(first);
        manager->submitRequest(request);
    });
    std::thread user([&] {
        entered.wait();
        main->async([&] {
            auto request = ActivationRequest::activation(extensionIdentifier(), main);
            request->setDelegate(second);
            manager->submitRequest(request);
            helper->release.set_value();
        });
    });
    main->run();
    user.join();
    manager.reset();

    EXPECT_EQ(log,
              (std::vector<std::string>{"first approval", "first failed 12", "second finished 0"}));
}

}  // namespace
}  // namespace corvane::sysext
