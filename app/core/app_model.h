#pragma once
// The host application's state and the one place that decides what runs: the camera list
// and selection, the selected camera's colour settings with their debounced save, the
// reasons for capturing, the virtual camera switch and the extension's install state.
// It owns the capture controller, the frame pipeline (which corrects, relays and sends each
// captured frame on the video queue) and the extension installer for the whole run, and
// tells the pipeline the settings and whether to send.
// Lifecycle: made once with create(); lives until the process ends.
// Thread: main thread only, except the frame counters (any thread). Observers of the
// published fields are called on the main thread right after a field changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/extension_state.h"
#include "app/settings/color_settings.h"
#include "app/video/auto_adjust.h"
#include "app/video/camera_controller.h"
#include "app/video/color_processor.h"
#include "app/video/frame_pipeline.h"
#include "app/video/frame_relay.h"
#include "app/virtual_camera/system_extension_manager.h"
#include "platform/base/observable.h"
#include "platform/capture/capture.h"
#include "platform/cmio/client.h"
#include "platform/defaults/preferences.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/work_item.h"
#include "platform/log/logger.h"
#include "platform/sysext/request.h"

namespace corvane {

// The published fields, as observers are told of them.
enum class ModelField {
    settings,
    cameras,
    selectedCameraID,
    virtualCameraOn,
    extensionState,
    cameraAccessDenied,
    extensionNote,
    cameraPicture
};

// Everything the model works with, handed in so that tests can substitute each part. The
// referenced parts outlive the model.
struct AppModelEnvironment {
    AppModelEnvironment(dispatch::QueueFactory& queueFactory, const dispatch::Clock& timeSource,
                        defaults::Preferences& preferenceStore)
        : queues(queueFactory), clock(timeSource), preferences(preferenceStore) {}

    std::shared_ptr<dispatch::Queue> mainQueue;
    dispatch::QueueFactory& queues;
    const dispatch::Clock& clock;
    std::shared_ptr<log::Sink> logSink;
    defaults::Preferences& preferences;
    std::shared_ptr<capture::Backend> capture;
    std::shared_ptr<cmio::CameraSystemClient> cameraSystem;
    std::shared_ptr<sysext::ExtensionManager> extensionManager;
    // The "--install-extension" start option: install the extension 2 s after construction.
    bool installExtensionAtStart = false;
    ColorProcessorOptions processorOptions;
};

class AppModel : public Observable<ModelField>, public std::enable_shared_from_this<AppModel> {
  public:
    [[nodiscard]] static std::shared_ptr<AppModel> create(AppModelEnvironment environment);
    ~AppModel();

    // Published fields.
    [[nodiscard]] const ColorSettings& settings() const { return settings_; }
    void setSettings(const ColorSettings& settings);
    [[nodiscard]] const std::vector<capture::DevicePtr>& cameras() const { return cameras_; }
    [[nodiscard]] const std::optional<std::string>& selectedCameraID() const {
        return selectedCameraID_;
    }
    void setSelectedCameraID(std::optional<std::string> id);
    [[nodiscard]] bool virtualCameraOn() const { return virtualCameraOn_; }
    // On, and its frames reach the camera now (false while a lost link is being restored).
    [[nodiscard]] bool virtualCameraFeeding() const {
        return virtualCameraOn_ && pipeline_.isSending();
    }
    [[nodiscard]] const ExtensionState& extensionState() const { return extensionState_; }
    [[nodiscard]] bool cameraAccessDenied() const { return cameraAccessDenied_; }
    // What the installed extension cannot offer yet and how to add it (one sentence, shown
    // with the extension's state); empty when there is nothing to say.
    [[nodiscard]] const std::string& extensionNote() const { return extensionNote_; }
    // Whether the relay holds a picture of the selected camera (Auto has something to go
    // by). It follows the relay on the main thread: a task after the first frame lands (of
    // the camera chosen last), at once on a clear or a switch to another camera.
    [[nodiscard]] bool cameraPictureAvailable() const { return cameraPictureAvailable_; }

    // Read by the views.
    [[nodiscard]] FrameRelay& frameRelay() { return pipeline_.frameRelay(); }
    [[nodiscard]] ColorProcessor& processor() { return pipeline_.processor(); }
    // Where the captured frames go (the video queue's side).
    [[nodiscard]] FramePipeline& framePipeline() { return pipeline_; }
    [[nodiscard]] const std::set<std::string>& captureReasons() const { return captureReasons_; }
    // Where the views' own log lines go (the live preview's).
    [[nodiscard]] const std::shared_ptr<log::Sink>& logSink() const { return env_.logSink; }

    void refreshCameras();
    void refreshExtensionState();
    void acquireCaptureReason(const std::string& reason);
    void releaseCaptureReason(const std::string& reason);
    void startCaptureIfNeeded();
    void resetSettings();
    // Auto: the settings estimated from the camera frame under the relay's picture, applied
    // as one edit (saved under the camera, followed by the virtual camera, one notification
    // when they change). None without a picture of the selected camera, and then nothing
    // changes.
    // The estimate runs here, on the main thread: it reads a fixed number of samples
    // whatever the frame's size, about 2 ms, less than a frame of the views' drawing; a
    // round trip through another queue would make the click's answer arrive later than the
    // next frame and could apply to a camera no longer selected.
    std::optional<AutoAdjustment> applyAutoSettings();
    void setVirtualCamera(bool on);
    void installExtension();
    void handleOutcome(const Outcome& outcome);

    // Writes a pending debounced save now (at termination).
    void flushPendingSave();

    // Frames handled and frames sent to the virtual camera (any thread).
    [[nodiscard]] std::uint64_t framesIn() const { return pipeline_.framesIn(); }
    [[nodiscard]] std::uint64_t framesOut() const { return pipeline_.framesOut(); }

    explicit AppModel(AppModelEnvironment environment);

  private:
    void construct();
    void selectionChanged();
    void loadSettingsForSelection();
    void assignSettings(const ColorSettings& settings);
    void scheduleSave();
    [[nodiscard]] bool virtualCameraPreference() const;
    [[nodiscard]] bool captureWanted() const {
        return !captureReasons_.empty() || virtualCameraOn_;
    }
    void stopCaptureAndClearRelay();
    void clearPicture();  // empties the relay and says so at once
    void setExtensionState(ExtensionState state);
    void setVirtualCameraOn(bool on);
    void setCameraAccessDenied(bool denied);
    void setExtensionNote(std::string note);
    void pictureArrived(std::uint64_t request);
    void refreshCameraPicture();
    void restoreExtensionNote();

    AppModelEnvironment env_;
    log::Logger log_;
    ColorSettingsStore store_;

    // Published fields (main thread).
    ColorSettings settings_;
    std::vector<capture::DevicePtr> cameras_;
    bool camerasListed_ = false;  // after the first refresh, whose cameras were already there
    std::optional<std::string> selectedCameraID_;
    bool virtualCameraOn_ = false;
    ExtensionState extensionState_ = ExtensionState::notInstalled();
    bool cameraAccessDenied_ = false;
    std::string extensionNote_;
    bool cameraPictureAvailable_ = false;
    // The pipeline's picture request made at the last camera switch, and the latest one a
    // frame answered: while they differ the relay holds the previous camera's picture.
    std::uint64_t pictureRequest_ = 0;
    std::uint64_t pictureRequestAnswered_ = 0;

    // Owned components.
    std::shared_ptr<CameraController> camera_;
    FramePipeline pipeline_;
    std::shared_ptr<SystemExtensionManager> sysex_;
    std::set<std::string> captureReasons_;
    std::shared_ptr<dispatch::WorkItem> saveWorkItem_;
    std::unique_ptr<capture::ObserverToken> deviceObserver_;
};

}  // namespace corvane
