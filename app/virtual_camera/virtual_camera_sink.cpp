#include "app/virtual_camera/virtual_camera_sink.h"

#include "platform/base/bundle_identifier.h"

namespace corvane {

namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr float kRefuseBufferRatio = 0.9f;
constexpr float kQueueFullRatio = 1.0f;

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
    return media::PixelBufferPool::create({.width = kFrameWidth,
                                           .height = kFrameHeight,
                                           .pixelFormat = media::kPixelFormat32BGRA,
                                           .shareable = true,
                                           .gpuCompatible = true});
}

VirtualCameraSink::VirtualCameraSink(std::shared_ptr<cmio::CameraSystemClient> system,
                                     std::shared_ptr<log::Sink> logSink,
                                     const dispatch::Clock& clock, PoolFactory poolFactory)
    : system_(std::move(system)),
      log_(std::move(logSink), kAppBundleIdentifier, "VirtualCamera"),
      clock_(clock),
      poolFactory_(std::move(poolFactory)) {}

std::optional<cmio::ObjectID> VirtualCameraSink::findDeviceID(cmio::CameraSystemClient& system) {
    (void)system.setAllowScreenCaptureDevices(true);
    for (cmio::ObjectID device : system.devices()) {
        const auto name = system.deviceName(device);
        if (name && *name == "Corvane") {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<StartError> VirtualCameraSink::start() {
    LockGuard guard(lock);
    if (_isRunning) {
        return std::nullopt;
    }
    const auto device = findDeviceID(*system_);
    if (!device) {
        return StartError::deviceNotFound();
    }
    const auto streams = system_->deviceStreams(*device);
    if (streams.size() < 2) {
        return StartError::sinkStreamNotFound();
    }
    // The extension registers its output stream first and its sink stream second.
    const cmio::ObjectID sink = streams[1];
    std::shared_ptr<cmio::BufferQueue> bufferQueue;
    const cmio::Status queueStatus = system_->copyBufferQueue(sink, bufferQueue);
    if (queueStatus != cmio::kStatusOK) {
        return StartError::queueUnavailable(queueStatus);
    }
    if (!bufferQueue) {
        return StartError::queueUnavailable(cmio::kStatusOK);
    }
    const cmio::Status startStatus = system_->startStream(*device, sink);
    if (startStatus != cmio::kStatusOK) {
        return StartError::startFailed(startStatus);  // the queue goes with `bufferQueue`
    }
    deviceID = *device;
    sinkStreamID = sink;
    queue = std::move(bufferQueue);
    pixelBufferPool = poolFactory_ ? poolFactory_() : nullptr;
    _isRunning = true;
    log_.info("Virtual camera sink started");
    return std::nullopt;
}

void VirtualCameraSink::stop() {
    LockGuard guard(lock);
    if (!_isRunning) {
        return;
    }
    (void)system_->stopStream(deviceID, sinkStreamID);
    queue.reset();
    pixelBufferPool.reset();
    _isRunning = false;
    log_.info("Virtual camera sink stopped");
}

bool VirtualCameraSink::isRunning() const {
    LockGuard guard(lock);
    return _isRunning;
}

std::shared_ptr<media::PixelBuffer> VirtualCameraSink::makePixelBuffer() {
    LockGuard guard(lock);
    if (!_isRunning || !queue || !pixelBufferPool) {
        return nullptr;
    }
    if (atLeast(*queue, kRefuseBufferRatio)) {
        return nullptr;
    }
    media::PoolResult result = pixelBufferPool->createPixelBuffer();
    return result.status == media::PoolStatus::success ? std::move(result.buffer) : nullptr;
}

void VirtualCameraSink::send(std::shared_ptr<media::PixelBuffer> pixelBuffer) {
    LockGuard guard(lock);
    if (!_isRunning || !queue || !pixelBuffer) {
        return;
    }
    if (atLeast(*queue, kQueueFullRatio)) {
        return;
    }
    const auto format = media::VideoFormatDescription::create(
        pixelBuffer->pixelFormat(), pixelBuffer->width(), pixelBuffer->height());
    if (!format) {
        return;
    }
    const media::SampleTiming timing{media::MediaTime::make(1, 30), media::hostTime(clock_),
                                     media::MediaTime::invalid()};
    auto sample =
        media::SampleBuffer::createForImageBuffer(std::move(pixelBuffer), true, *format, timing);
    if (!sample) {
        return;
    }
    (void)queue->enqueue(std::move(sample));
}

}  // namespace corvane
