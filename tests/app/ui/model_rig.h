#pragma once
// The application model on substitutes for widget tests: the synthetic camera, the
// in-process camera system (with the real extension when a test installs it), the scripted
// installer, memory preferences and manual time.
// Lifecycle: one rig per test; the model it makes goes first when the rig goes.
// Thread: the test's thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_model.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/log/logger.h"
#include "platform/sysext/scripted/scripted_manager.h"

namespace corvane::ui::testing {

// A camera with small frames, which keep the per-frame path cheap under the sanitizers.
inline capture::SyntheticDeviceSpec testCamera(std::string id, std::string name, int width = 64,
                                               int height = 36) {
    return capture::SyntheticDeviceSpec{std::move(id),
                                        std::move(name),
                                        "Model " + name,
                                        capture::DeviceType::external,
                                        width,
                                        height,
                                        30};
}

class ModelRig {
  public:
    using Cameras = std::vector<capture::SyntheticDeviceSpec>;
    ModelRig() : ModelRig(Cameras{testCamera("cam-A", "Alpha")}) {}
    explicit ModelRig(Cameras cameras)
        : capture_(capture::SyntheticBackend::create(loop_, std::move(cameras))) {}
    ~ModelRig() {
        model_.reset();
        loop_.runUntilIdle();
    }

    // Replaces the cameras before the model is made.
    void useCameras(Cameras cameras) {
        capture_ = capture::SyntheticBackend::create(loop_, std::move(cameras));
    }

    // The extension's device appears in the camera system, as after a completed install.
    // `extension_` stays empty when the extension cannot be made.
    void installExtension(FatalHandler fatal = [](const std::string&) {}) {
        ExtensionContext context{loop_, clock_, logs_, std::move(fatal)};
        extension_ = OstrelProviderSource::make(system_, context);
        if (extension_) {
            system_.startService(extension_->provider());
        }
    }

    // Zero worker threads runs the correction on the calling queue.
    std::shared_ptr<AppModel> makeModel(int workerThreads = 0) {
        AppModelEnvironment env(loop_, clock_, *prefs_);
        env.mainQueue = main_;
        env.logSink = logs_;
        env.capture = capture_;
        env.cameraSystem = host_;
        env.extensionManager = installer_;
        env.processorOptions.workerThreads = workerThreads;
        model_ = AppModel::create(std::move(env));
        return model_;
    }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
    std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
    std::unique_ptr<defaults::Preferences> prefs_ = defaults::makeMemoryPreferences();
    std::shared_ptr<capture::SyntheticBackend> capture_;
    cmio::InProcessCameraSystem system_{loop_.makeQueue("framework")};
    std::unique_ptr<OstrelProviderSource> extension_;
    std::shared_ptr<cmio::CameraSystemClient> host_ =
        system_.connect(std::string(kAppBundleIdentifier));
    std::shared_ptr<sysext::ScriptedExtensionManager> installer_ =
        std::make_shared<sysext::ScriptedExtensionManager>();
    std::shared_ptr<AppModel> model_;
};

}  // namespace corvane::ui::testing
