#include "app/virtual_camera/virtual_camera_sink.h"

#include <future>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/contract.h"
#include "platform/dispatch/run_loop.h"

namespace corvane {

namespace {

constexpr float kRefuseBufferRatio = 0.9f;
constexpr float kQueueFullRatio = 1.0f;
// How often a started sink looks at its connection (and, when it was lost, tries again).
constexpr dispatch::Duration kWatchInterval{250'000'000};

// count ÷ capacity in single precision is at least `threshold`; never for capacity ≤ 0.
bool atLeast(const cmio::BufferQueue& queue, float threshold) {
    const std::int32_t capacity = queue.capacity();
    if (capacity <= 0) {
        return false;
    }
    const float ratio = static_cast<float>(queue.count()) / static_cast<float>(capacity);
    return !(ratio < threshold);
}

}  // namespace

std::string StartError::description() const {
    struct Describe {
        std::string operator()(const QueueUnavailable& e) const {
            return "Could not open the frame queue (status " + std::to_string(e.status) + ").";
        }
        std::string operator()(const StartFailed& e) const {
            return "Could not start the virtual camera stream (status " + std::to_string(e.status) +
                   ").";
        }
        std::string operator()(const DeviceNotFound&) const {
            return "Corvane virtual camera not found. Install the camera extension first.";
        }
        std::string operator()(const SinkStreamNotFound&) const {
            return "The virtual camera has no input stream.";
        }
    };
    return std::visit(Describe{}, value_);
}

std::shared_ptr<media::PixelBufferPool> VirtualCameraSink::makePool() {
    return media::PixelBufferPool::create({.width = cmio::kVirtualCameraWidth,
                                           .height = cmio::kVirtualCameraHeight,
                                           .pixelFormat = cmio::kVirtualCameraPixelFormat,
                                           .shareable = true,
                                           .gpuCompatible = true});
}

VirtualCameraSink::VirtualCameraSink(std::shared_ptr<cmio::CameraSystemClient> system,
                                     std::shared_ptr<log::Sink> logSink,
                                     const dispatch::Clock& clock, PoolFactory poolFactory,
                                     std::shared_ptr<dispatch::Queue> watchQueue)
    : system_(std::move(system)),
      log_(std::move(logSink), kAppBundleIdentifier, "VirtualCamera"),
      clock_(clock),
      poolFactory_(std::move(poolFactory)),
      ownQueue_(!watchQueue),
      watchQueue_(watchQueue
                      ? std::move(watchQueue)
                      : std::make_shared<dispatch::SerialQueue>(
                            queueLabel("virtualCameraSink"), dispatch::QualityOfService::utility)) {
}

VirtualCameraSink::~VirtualCameraSink() {
    std::shared_ptr<dispatch::TimerSource> watch;
    {
        LockGuard guard(lock_);
        watch = std::move(watch_);
    }
    if (watch) {
        watch->cancel();  // no tick starts after this
    }
    if (ownQueue_) {
        // A tick that started before the cancel finishes before this job runs.
        std::promise<void> drained;
        watchQueue_->async([&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
}

std::optional<cmio::ObjectID> VirtualCameraSink::findDeviceID(cmio::CameraSystemClient& system) {
    (void)system.setAllowScreenCaptureDevices(true);
    for (cmio::ObjectID device : system.devices()) {
        const auto name = system.deviceName(device);
        if (name && *name == cmio::kVirtualCameraName) {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<StartError> VirtualCameraSink::start() {
    LockGuard guard(lock_);
    if (isRunning_) {
        return std::nullopt;
    }
    if (auto error = startLocked()) {
        return error;
    }
    wanted_ = true;
    if (!watch_) {
        dispatch::TimerSpec spec;
        spec.firstDeadline = watchQueue_->clock().now() + kWatchInterval.count();
        spec.interval = kWatchInterval;
        watch_ = dispatch::TimerSource::make(watchQueue_, spec, [this] { watchTick(); });
        watch_->resume();
    }
    log_.info("Virtual camera sink started");
    return std::nullopt;
}

std::optional<StartError> VirtualCameraSink::startLocked() {
    const auto device = findDeviceID(*system_);
    if (!device) {
        return StartError::deviceNotFound();
    }
    // The sink stream is the device's stream of direction sink, wherever it is listed.
    std::optional<cmio::ObjectID> sink;
    for (cmio::ObjectID stream : system_->deviceStreams(*device)) {
        if (!sink && system_->streamDirection(stream) == cmio::StreamDirection::sink) {
            sink = stream;
        }
    }
    if (!sink) {
        return StartError::sinkStreamNotFound();
    }
    std::shared_ptr<cmio::BufferQueue> bufferQueue;
    const cmio::Status queueStatus = system_->copyBufferQueue(*sink, bufferQueue);
    if (queueStatus != cmio::kStatusOK) {
        return StartError::queueUnavailable(queueStatus);
    }
    if (!bufferQueue) {
        return StartError::queueUnavailable(cmio::kStatusOK);
    }
    const cmio::Status startStatus = system_->startStream(*device, *sink);
    if (startStatus != cmio::kStatusOK) {
        return StartError::startFailed(startStatus);  // the queue goes with `bufferQueue`
    }
    deviceID_ = *device;
    sinkStreamID_ = *sink;
    queue_ = std::move(bufferQueue);
    pixelBufferPool_ = poolFactory_ ? poolFactory_() : nullptr;
    isRunning_ = true;
    return std::nullopt;
}

bool VirtualCameraSink::lostLocked() {
    if (!isRunning_ || !queue_ || !queue_->closed()) {
        return false;
    }
    queue_.reset();
    pixelBufferPool_.reset();
    isRunning_ = false;
    log_.info("Virtual camera connection lost; waiting for the camera to come back");
    return true;
}

void VirtualCameraSink::watchTick() {
    LockGuard guard(lock_);
    if (!wanted_) {
        return;
    }
    (void)lostLocked();
    if (isRunning_) {
        return;
    }
    // Quiet while the camera is away: the model already knows the sink is not running.
    if (!startLocked()) {
        log_.info("Virtual camera sink started again");
    }
}

void VirtualCameraSink::stop() {
    std::shared_ptr<dispatch::TimerSource> watch;
    {
        LockGuard guard(lock_);
        const bool wasWanted = wanted_;
        wanted_ = false;
        watch = std::move(watch_);
        (void)lostLocked();
        if (isRunning_) {
            (void)system_->stopStream(deviceID_, sinkStreamID_);
            queue_.reset();
            pixelBufferPool_.reset();
            isRunning_ = false;
        }
        if (wasWanted) {
            log_.info("Virtual camera sink stopped");
        }
    }
    if (watch) {
        watch->cancel();
    }
}

bool VirtualCameraSink::isWanted() const {
    LockGuard guard(lock_);
    return wanted_;
}

bool VirtualCameraSink::isRunning() const {
    LockGuard guard(lock_);
    return isRunning_ && queue_ && !queue_->closed();
}

std::shared_ptr<media::PixelBuffer> VirtualCameraSink::makePixelBuffer() {
    LockGuard guard(lock_);
    (void)lostLocked();
    if (!isRunning_ || !queue_ || !pixelBufferPool_) {
        return nullptr;
    }
    if (atLeast(*queue_, kRefuseBufferRatio)) {
        return nullptr;
    }
    media::PoolResult result = pixelBufferPool_->createPixelBuffer();
    return result.status == media::PoolStatus::success ? std::move(result.buffer) : nullptr;
}

bool VirtualCameraSink::send(std::shared_ptr<media::PixelBuffer> pixelBuffer) {
    LockGuard guard(lock_);
    (void)lostLocked();
    if (!isRunning_ || !queue_ || !pixelBuffer) {
        return false;
    }
    if (atLeast(*queue_, kQueueFullRatio)) {
        return false;
    }
    const auto format = media::VideoFormatDescription::create(
        pixelBuffer->pixelFormat(), pixelBuffer->width(), pixelBuffer->height());
    if (!format) {
        return false;
    }
    const media::SampleTiming timing{cmio::kVirtualCameraFrameDuration, media::hostTime(clock_),
                                     media::MediaTime::invalid()};
    auto sample =
        media::SampleBuffer::createForImageBuffer(std::move(pixelBuffer), true, *format, timing);
    if (!sample) {
        return false;
    }
    return queue_->enqueue(std::move(sample));
}

}  // namespace corvane
