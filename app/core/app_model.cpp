#include "app/core/app_model.h"

#include <algorithm>
#include <chrono>

#include "platform/base/bundle_identifier.h"
#include "platform/base/weak.h"

namespace corvane {
namespace {

constexpr std::string_view kSelectedCameraIDKey = "SelectedCameraID";
constexpr std::string_view kVirtualCameraEnabledKey = "VirtualCameraEnabled";
// The note of the last completed install, kept while it is still true.
constexpr std::string_view kExtensionNoteKey = "ExtensionNote";
constexpr auto kSaveDelay = std::chrono::milliseconds(400);
constexpr auto kInstallArgumentDelay = std::chrono::seconds(2);
constexpr auto kCompletedSettleDelay = std::chrono::nanoseconds(700'000'000);

}  // namespace

std::string ExtensionState::description() const {
    struct Describe {
        std::string operator()(const Failed& f) const { return "failed(" + f.message + ")"; }
        std::string operator()(const NotInstalled&) const { return "notInstalled"; }
        std::string operator()(const Installing&) const { return "installing"; }
        std::string operator()(const AwaitingApproval&) const { return "awaitingApproval"; }
        std::string operator()(const Ready&) const { return "ready"; }
    };
    return std::visit(Describe{}, value);
}

std::shared_ptr<AppModel> AppModel::create(AppModelEnvironment environment) {
    auto model = std::make_shared<AppModel>(std::move(environment));
    model->construct();
    return model;
}

// Steps 1 to 3 of construction: published fields, owned objects, neutral settings.
AppModel::AppModel(AppModelEnvironment environment)
    : env_(std::move(environment)),
      log_(env_.logSink, kAppBundleIdentifier, "AppModel"),
      store_(env_.preferences),
      camera_(CameraController::create(env_.capture, env_.queues, env_.logSink)),
      pipeline_(env_.processorOptions,
                std::make_unique<VirtualCameraSink>(env_.cameraSystem, env_.logSink, env_.clock)),
      sysex_(SystemExtensionManager::create(env_.extensionManager, env_.mainQueue, env_.logSink)) {
    settings_ = ColorSettings{};
    pipeline_.setSettings(settings_);
}

AppModel::~AppModel() = default;

void AppModel::construct() {
    // 4. Frames reach the model only while it exists.
    camera_->setOnFrame(
        weakly(weak_from_this(), [](AppModel& self, const std::shared_ptr<media::PixelBuffer>& pb) {
            if (const auto request = self.pipeline_.handleFrame(pb)) {
                self.env_.mainQueue->async(weakly(
                    self.weak_from_this(),
                    [request = *request](AppModel& model) { model.pictureArrived(request); }));
            }
        }));
    // 5, 6, 7.
    refreshCameras();
    refreshExtensionState();
    restoreExtensionNote();
    if (extensionState_.isReady() && virtualCameraPreference()) {
        setVirtualCamera(true);
    }
    // 8. Every connect or disconnect schedules a refresh as a new main-thread task.
    deviceObserver_ = env_.capture->observeDevices(
        env_.mainQueue,
        [weak = weak_from_this(), queue = env_.mainQueue](const capture::DeviceChange&) {
            queue->async([weak] {
                if (auto self = weak.lock()) {
                    self->refreshCameras();
                }
            });
        });
    // 9.
    if (env_.installExtensionAtStart) {
        env_.mainQueue->after(kInstallArgumentDelay, weakly(weak_from_this(), [](AppModel& self) {
                                  self.installExtension();
                              }));
    }
}

// A note from an earlier run still says what the installed extension lacks, unless that
// has been mended since (the device made by hand, a restart after a kernel update).
void AppModel::restoreExtensionNote() {
    auto note = env_.preferences.text(kExtensionNoteKey);
    if (!note) {
        return;
    }
    if (extensionState_.isReady() && env_.extensionManager &&
        env_.extensionManager->noteStillHolds()) {
        setExtensionNote(std::move(*note));
    } else {
        env_.preferences.remove(kExtensionNoteKey);
    }
}

bool AppModel::virtualCameraPreference() const {
    if (env_.preferences.typeOf(kVirtualCameraEnabledKey) == defaults::ValueType::boolean) {
        return env_.preferences.boolean(kVirtualCameraEnabledKey).value_or(true);
    }
    return true;
}

namespace {

bool sameCameras(const std::vector<capture::DevicePtr>& a,
                 const std::vector<capture::DevicePtr>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const capture::DevicePtr& x, const capture::DevicePtr& y) {
                          return x->uniqueID() == y->uniqueID() &&
                                 x->localizedName() == y->localizedName() &&
                                 x->modelID() == y->modelID() && x->deviceType() == y->deviceType();
                      });
}

}  // namespace

void AppModel::refreshCameras() {
    auto cameras = CameraController::discoverCameras(*env_.capture);
    // The list is replaced every time (the devices are new objects); observers hear of it
    // only when a camera came, went or changed.
    const bool changed = !sameCameras(cameras, cameras_);
    if (changed && camerasListed_) {
        camera_->logCameraChanges(cameras_, cameras);  // the first list is no change
    }
    camerasListed_ = true;
    cameras_ = std::move(cameras);
    if (changed) {
        notify(ModelField::cameras);
    }
    const auto has = [this](const std::string& id) {
        return std::any_of(cameras_.begin(), cameras_.end(),
                           [&](const capture::DevicePtr& d) { return d->uniqueID() == id; });
    };
    if (selectedCameraID_ && has(*selectedCameraID_)) {
        return;
    }
    std::optional<std::string> chosen;
    if (auto stored = env_.preferences.text(kSelectedCameraIDKey); stored && has(*stored)) {
        chosen = *stored;
    } else if (!cameras_.empty()) {
        chosen = cameras_.front()->uniqueID();
    }
    setSelectedCameraID(std::move(chosen));
}

void AppModel::setSelectedCameraID(std::optional<std::string> id) {
    if (id == selectedCameraID_) {
        return;  // the same selection reloads nothing and restarts nothing
    }
    selectedCameraID_ = std::move(id);
    notify(ModelField::selectedCameraID);
    selectionChanged();
}

void AppModel::selectionChanged() {
    loadSettingsForSelection();
    if (captureWanted()) {
        camera_->stop();
        if (!selectedCameraID_) {
            // Capture ends here (the only camera went): the previews must not keep showing
            // the last frame of a camera that is gone.
            clearPicture();
        } else {
            // The previews go on showing the last camera's frame until the new one's first,
            // but Auto must not take it for the new camera's.
            pictureRequest_ = pipeline_.newPicture();
            refreshCameraPicture();
        }
        startCaptureIfNeeded();
    }
}

void AppModel::loadSettingsForSelection() {
    // The previous camera's latest edits are written under its own ID before anything is read.
    if (saveWorkItem_) {
        saveWorkItem_->perform();
        saveWorkItem_->cancel();
        saveWorkItem_.reset();
    }
    assignSettings(store_.settingsForCamera(selectedCameraID_));
}

void AppModel::setSettings(const ColorSettings& settings) {
    assignSettings(settings);
}

void AppModel::resetSettings() {
    assignSettings(ColorSettings{});
}

std::optional<AutoAdjustment> AppModel::applyAutoSettings() {
    const std::shared_ptr<media::PixelBuffer> frame = cameraFrameOf(frameRelay().recipe());
    if (!frame || pictureRequestAnswered_ != pictureRequest_) {
        return std::nullopt;  // no picture, or the camera's before the last switch
    }
    const AutoAdjustment adjustment = estimateAutoSettings(*frame, settings_);
    const ColorSettings& s = adjustment.settings;
    log_.info(
        "auto settings brightness=%f warmth=%f tint=%f white-balance=%{bool,public}d "
        "exposure=%{bool,public}d",
        s.brightness, s.warmth, s.tint, adjustment.whiteBalanceFound, adjustment.brightnessFound);
    assignSettings(s);
    return adjustment;
}

void AppModel::assignSettings(const ColorSettings& settings) {
    const bool changed = settings != settings_;
    settings_ = settings;
    pipeline_.setSettings(settings_);
    if (changed) {
        notify(ModelField::settings);
    }
    scheduleSave();
}

void AppModel::scheduleSave() {
    if (saveWorkItem_) {
        saveWorkItem_->cancel();
    }
    // Copies taken now: a burst of edits is saved under the camera selected at the last edit.
    saveWorkItem_ =
        dispatch::WorkItem::make([this, settings = settings_, cameraID = selectedCameraID_] {
            store_.saveForCamera(settings, cameraID);
        });
    // The queue keeps the item, not the model: a save due after the model is gone is skipped.
    auto item = saveWorkItem_;
    env_.mainQueue->after(kSaveDelay, [weak = weak_from_this(), weakItem = std::weak_ptr(item)] {
        auto self = weak.lock();
        auto job = weakItem.lock();
        if (self && job && !job->isCancelled()) {
            job->perform();
        }
    });
}

void AppModel::flushPendingSave() {
    if (saveWorkItem_ && !saveWorkItem_->isCancelled()) {
        saveWorkItem_->perform();
        saveWorkItem_->cancel();
    }
}

void AppModel::acquireCaptureReason(const std::string& reason) {
    refreshCameras();
    refreshExtensionState();
    captureReasons_.insert(reason);
    startCaptureIfNeeded();
}

void AppModel::releaseCaptureReason(const std::string& reason) {
    captureReasons_.erase(reason);
    if (captureWanted()) {
        return;
    }
    stopCaptureAndClearRelay();
}

void AppModel::stopCaptureAndClearRelay() {
    camera_->stop();
    clearPicture();
}

void AppModel::clearPicture() {
    pipeline_.clearPicture();
    refreshCameraPicture();
}

void AppModel::startCaptureIfNeeded() {
    if (!captureWanted() || !selectedCameraID_) {
        return;
    }
    const std::string cameraID = *selectedCameraID_;
    env_.preferences.setText(kSelectedCameraIDKey, cameraID);
    // A main-thread task that holds the model: the answer may come from any thread.
    CameraController::requestAccess(
        *env_.capture, [self = shared_from_this(), cameraID, queue = env_.mainQueue](bool granted) {
            queue->async([self, cameraID, granted] {
                self->log_.info("camera access granted=%{bool,public}d device=%{public}s", granted,
                                cameraID);
                if (!granted) {
                    self->setCameraAccessDenied(true);
                    self->clearPicture();  // no capture, so no picture
                    return;
                }
                self->setCameraAccessDenied(false);
                // The answer may come after every reason was released, the virtual camera
                // turned off or another camera chosen: then nobody wants this camera's frames.
                if (self->captureWanted() && self->selectedCameraID_ == cameraID) {
                    self->camera_->start(cameraID);
                }
            });
        });
}

void AppModel::refreshExtensionState() {
    const bool found = VirtualCameraSink::findDeviceID(*env_.cameraSystem).has_value();
    if (found) {
        if (!extensionState_.isFailed()) {
            setExtensionState(ExtensionState::ready());
        }
    } else if (extensionState_.is<ExtensionState::NotInstalled>() || extensionState_.isReady()) {
        setExtensionState(ExtensionState::notInstalled());
    }
}

void AppModel::setVirtualCamera(bool on) {
    if (on) {
        if (!extensionState_.isReady()) {
            installExtension();
            return;
        }
        if (auto error = pipeline_.startSending()) {
            setExtensionState(ExtensionState::failed(error->description()));
            setVirtualCameraOn(false);
            return;
        }
        setVirtualCameraOn(true);
        env_.preferences.setBoolean(kVirtualCameraEnabledKey, true);
        startCaptureIfNeeded();
        return;
    }
    pipeline_.stopSending();
    setVirtualCameraOn(false);
    env_.preferences.setBoolean(kVirtualCameraEnabledKey, false);
    if (captureReasons_.empty()) {
        stopCaptureAndClearRelay();
    }
}

void AppModel::installExtension() {
    setExtensionState(ExtensionState::installing());
    sysex_->activate([weak = weak_from_this(), queue = env_.mainQueue](const Outcome& outcome) {
        queue->async([weak, outcome] {
            if (auto self = weak.lock()) {
                self->handleOutcome(outcome);
            }
        });
    });
}

void AppModel::handleOutcome(const Outcome& outcome) {
    struct Apply {
        AppModel& self;
        void operator()(const Outcome::Failed& f) const {
            self.setExtensionState(ExtensionState::failed(f.message));
        }
        void operator()(const Outcome::NeedsReboot&) const {
            self.setExtensionState(
                ExtensionState::failed("Restart your Mac to finish installing."));
        }
        void operator()(const Outcome::NeedsUserApproval&) const {
            self.setExtensionState(ExtensionState::awaitingApproval());
        }
        void operator()(const Outcome::Completed& c) const {
            // The device may take a moment to appear after activation.
            self.env_.mainQueue->after(
                kCompletedSettleDelay,
                weakly(self.weak_from_this(), [note = c.note](AppModel& model) {
                    const bool found =
                        VirtualCameraSink::findDeviceID(*model.env_.cameraSystem).has_value();
                    model.setExtensionNote(note);
                    if (note.empty()) {
                        model.env_.preferences.remove(kExtensionNoteKey);
                    } else {
                        model.env_.preferences.setText(kExtensionNoteKey, note);
                    }
                    model.setExtensionState(found ? ExtensionState::ready()
                                                  : ExtensionState::awaitingApproval());
                }));
        }
    };
    std::visit(Apply{*this}, outcome.value);
}

void AppModel::setExtensionState(ExtensionState state) {
    if (state == extensionState_) {
        return;
    }
    extensionState_ = std::move(state);
    notify(ModelField::extensionState);
}

void AppModel::setVirtualCameraOn(bool on) {
    if (on == virtualCameraOn_) {
        return;
    }
    virtualCameraOn_ = on;
    notify(ModelField::virtualCameraOn);
}

void AppModel::setExtensionNote(std::string note) {
    if (note == extensionNote_) {
        return;
    }
    extensionNote_ = std::move(note);  // logged by the installer as it arrived
    notify(ModelField::extensionNote);
}

void AppModel::pictureArrived(std::uint64_t request) {
    // A report from before the latest switch says nothing about the camera chosen since.
    if (request == pictureRequest_) {
        pictureRequestAnswered_ = request;
    }
    refreshCameraPicture();
}

void AppModel::refreshCameraPicture() {
    const bool available =
        frameRelay().image() != nullptr && pictureRequestAnswered_ == pictureRequest_;
    if (available == cameraPictureAvailable_) {
        return;
    }
    cameraPictureAvailable_ = available;
    notify(ModelField::cameraPicture);
}

void AppModel::setCameraAccessDenied(bool denied) {
    if (denied == cameraAccessDenied_) {
        return;
    }
    cameraAccessDenied_ = denied;
    notify(ModelField::cameraAccessDenied);
}

}  // namespace corvane
