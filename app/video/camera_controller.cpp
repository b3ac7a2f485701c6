#include "app/video/camera_controller.h"

#include <algorithm>
#include <array>
#include <variant>

#include "platform/base/bundle_identifier.h"
#include "platform/base/weak.h"
#include "platform/cmio/contract.h"

namespace corvane {
namespace {

// This system's own virtual camera, which must never be captured.
using cmio::kVirtualCameraModel;
using cmio::kVirtualCameraName;

}  // namespace

std::shared_ptr<CameraController> CameraController::create(
    std::shared_ptr<capture::Backend> backend, dispatch::QueueFactory& queues,
    std::shared_ptr<log::Sink> logSink) {
    auto controller =
        std::make_shared<CameraController>(std::move(backend), queues, std::move(logSink));
    // The delegate holds the controller weakly, so frames queued at its end are dropped.
    controller->output_->setSampleBufferDelegate(
        weakly(
            controller->weak_from_this(),
            [](CameraController& self, const std::shared_ptr<const media::SampleBuffer>& sample) {
                self.captureOutput(sample);
            }),
        controller->videoQueue_);
    return controller;
}

CameraController::CameraController(std::shared_ptr<capture::Backend> backend,
                                   dispatch::QueueFactory& queues,
                                   std::shared_ptr<log::Sink> logSink)
    : backend_(std::move(backend)),
      log_(std::move(logSink), kAppBundleIdentifier, "Camera"),
      session_(backend_->makeSession()),
      output_(std::make_shared<capture::VideoDataOutput>()),
      sessionQueue_(
          queues.makeSerialQueue(queueLabel("session"), dispatch::QualityOfService::standard)),
      videoQueue_(
          queues.makeSerialQueue(queueLabel("video"), dispatch::QualityOfService::userInitiated)) {
    output_->setVideoPixelFormat(media::kPixelFormat32BGRA);
    output_->setAlwaysDiscardsLateVideoFrames(true);
}

void CameraController::start(std::string deviceID) {
    sessionQueue_->async(
        weakly(weak_from_this(), [deviceID = std::move(deviceID)](CameraController& self) {
            self.startOnSessionQueue(deviceID);
        }));
}

void CameraController::stop() {
    sessionQueue_->async(
        weakly(weak_from_this(), [](CameraController& self) { self.stopOnSessionQueue(); }));
}

void CameraController::startOnSessionQueue(const std::string& deviceID) {
    const capture::DevicePtr device = backend_->deviceWithUniqueID(deviceID);
    if (!device) {
        log_.error("No capture device with id %{public}s", deviceID);
        return;
    }
    if (currentDeviceID_ == deviceID && session_->isRunning()) {
        return;
    }

    session_->beginConfiguration();
    if (currentInput_) {
        session_->removeInput(currentInput_);
        currentInput_.reset();
    }
    capture::DeviceInputResult made = backend_->makeDeviceInput(device);
    if (const auto* failure = std::get_if<capture::CaptureError>(&made)) {
        log_.error("Cannot open %{public}s: %{public}s", device->localizedName(),
                   failure->localizedDescription);
        session_->commitConfiguration();
        // Nothing is attached now; forgetting the ID lets a later start with it attach it.
        currentDeviceID_.reset();
        return;
    }
    capture::DeviceInputPtr input = std::get<capture::DeviceInputPtr>(std::move(made));
    if (session_->canAddInput(input)) {
        session_->addInput(input);
        currentInput_ = std::move(input);
    }
    const auto outputs = session_->outputs();
    if (std::find(outputs.begin(), outputs.end(), output_) == outputs.end() &&
        session_->canAddOutput(output_)) {
        session_->addOutput(output_);
    }
    session_->setSessionPreset(capture::SessionPreset::high);
    session_->commitConfiguration();

    currentDeviceID_ = deviceID;
    if (!session_->isRunning()) {
        session_->startRunning();
    }
    log_.info("session started=%{bool,public}d device=%{public}s inputs=%ld outputs=%ld",
              session_->isRunning(), device->localizedName(),
              static_cast<long>(session_->inputs().size()),
              static_cast<long>(session_->outputs().size()));
}

void CameraController::stopOnSessionQueue() {
    if (session_->isRunning()) {
        session_->stopRunning();
    }
    session_->beginConfiguration();
    if (currentInput_) {
        session_->removeInput(currentInput_);
        currentInput_.reset();
    }
    session_->commitConfiguration();
    currentDeviceID_.reset();
}

void CameraController::captureOutput(
    const std::shared_ptr<const media::SampleBuffer>& sampleBuffer) {
    const std::shared_ptr<media::PixelBuffer> pixelBuffer =
        sampleBuffer ? sampleBuffer->imageBuffer() : nullptr;
    if (!pixelBuffer) {
        return;
    }
    if (!loggedFirstFrame_) {
        loggedFirstFrame_ = true;
        log_.info("first frame %ldx%ld", static_cast<long>(pixelBuffer->width()),
                  static_cast<long>(pixelBuffer->height()));
    }
    if (onFrame_) {
        onFrame_(pixelBuffer);
    }
}

std::vector<capture::DevicePtr> CameraController::discoverCameras(capture::Backend& backend) {
    static constexpr std::array kTypes{capture::DeviceType::builtInWideAngleCamera,
                                       capture::DeviceType::external,
                                       capture::DeviceType::continuityCamera};
    std::vector<capture::DevicePtr> cameras;
    for (auto& device : backend.discoverDevices(kTypes, capture::MediaType::video)) {
        if (isVirtualCamera(*device)) {
            continue;
        }
        cameras.push_back(std::move(device));
    }
    return cameras;
}

void CameraController::logCameraChanges(const std::vector<capture::DevicePtr>& before,
                                        const std::vector<capture::DevicePtr>& after) const {
    const auto lacks = [](const std::vector<capture::DevicePtr>& list,
                          const capture::DevicePtr& device) {
        return std::none_of(list.begin(), list.end(), [&](const capture::DevicePtr& d) {
            return d->uniqueID() == device->uniqueID();
        });
    };
    for (const auto& gone : before) {
        if (lacks(after, gone)) {
            log_.info("camera disconnected: %{public}s (id %{public}s)", gone->localizedName(),
                      gone->uniqueID());
        }
    }
    for (const auto& came : after) {
        if (lacks(before, came)) {
            log_.info("camera connected: %{public}s (id %{public}s)", came->localizedName(),
                      came->uniqueID());
        }
    }
}

bool CameraController::isVirtualCamera(const capture::Device& device) {
    return device.localizedName() == kVirtualCameraName || device.modelID() == kVirtualCameraModel;
}

void CameraController::requestAccess(capture::Backend& backend,
                                     std::function<void(bool)> completion) {
    switch (backend.authorizationStatus(capture::MediaType::video)) {
        case capture::AuthorizationStatus::authorized:
            completion(true);
            return;
        case capture::AuthorizationStatus::notDetermined:
            backend.requestAccess(capture::MediaType::video, std::move(completion));
            return;
        case capture::AuthorizationStatus::denied:
        case capture::AuthorizationStatus::restricted:
            completion(false);
            return;
    }
    completion(false);
}

}  // namespace corvane
