#pragma once
// The capture stack the camera controller is written against: devices and their discovery,
// camera authorisation, capture sessions with device inputs and a video data output, and
// device connect/disconnect notifications. A Backend (synthetic or V4L2) provides them all.
// Thread: Device is immutable (any thread). A session is configured from one queue at a time
// (the controller's session queue); backends are callable from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/media/sample_buffer.h"

namespace corvane::capture {

enum class DeviceType { builtInWideAngleCamera, external, continuityCamera };
enum class MediaType { video, audio };
// What the user (or the system) has said about camera use by this application.
enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };
enum class SessionPreset { high };

// One camera as discovery lists it. The unique ID stays the same across re-plugging and
// restarts; the model ID names the kind of camera.
class Device {
  public:
    Device(std::string uniqueID, std::string localizedName, std::string modelID,
           DeviceType deviceType)
        : uniqueID_(std::move(uniqueID)),
          localizedName_(std::move(localizedName)),
          modelID_(std::move(modelID)),
          deviceType_(deviceType) {}
    virtual ~Device() = default;

    [[nodiscard]] const std::string& uniqueID() const { return uniqueID_; }
    [[nodiscard]] const std::string& localizedName() const { return localizedName_; }
    [[nodiscard]] const std::string& modelID() const { return modelID_; }
    [[nodiscard]] DeviceType deviceType() const { return deviceType_; }

  private:
    std::string uniqueID_;
    std::string localizedName_;
    std::string modelID_;
    DeviceType deviceType_;
};
using DevicePtr = std::shared_ptr<const Device>;

// A device opened for a session. Backends derive from it to keep what they opened.
class DeviceInput {
  public:
    explicit DeviceInput(DevicePtr device) : device_(std::move(device)) {}
    virtual ~DeviceInput() = default;
    [[nodiscard]] const DevicePtr& device() const { return device_; }

  private:
    DevicePtr device_;
};
using DeviceInputPtr = std::shared_ptr<DeviceInput>;

struct CaptureError {
    std::string localizedDescription;
};
using DeviceInputResult = std::variant<DeviceInputPtr, CaptureError>;

// Hands frames to a delegate on a serial queue, one at a time. A frame offered while the
// previous one is still queued or being handled is dropped (late frames are discarded,
// never queued), so a slow delegate lowers the frame rate instead of adding delay.
// Thread: configure before the session runs; offer() from any one producer thread.
class VideoDataOutput {
  public:
    using Delegate = std::function<void(const std::shared_ptr<const media::SampleBuffer>&)>;

    VideoDataOutput() = default;
    VideoDataOutput(const VideoDataOutput&) = delete;
    VideoDataOutput& operator=(const VideoDataOutput&) = delete;

    // Only 32-bit BGRA (media::kPixelFormat32BGRA) is offered by the backends.
    void setVideoPixelFormat(std::uint32_t pixelFormat) { pixelFormat_ = pixelFormat; }
    [[nodiscard]] std::uint32_t videoPixelFormat() const { return pixelFormat_; }
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardsLateFrames_ = discard; }
    [[nodiscard]] bool alwaysDiscardsLateVideoFrames() const { return discardsLateFrames_; }
    void setSampleBufferDelegate(Delegate delegate, std::shared_ptr<dispatch::Queue> queue);

    // True when a frame offered now would be dropped; lets a producer skip converting it.
    [[nodiscard]] bool isBusy() const;
    // Returns false when the frame was dropped (busy, or no delegate).
    bool offer(std::shared_ptr<const media::SampleBuffer> sample);

    // Deliveries whose delegate has returned; the output is free again for each one counted.
    [[nodiscard]] std::uint64_t deliveredCount() const { return state_->delivered.load(); }
    [[nodiscard]] std::uint64_t droppedCount() const { return state_->dropped.load(); }

  private:
    struct State {
        std::atomic<bool> inFlight{false};
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<std::uint64_t> dropped{0};
    };
    std::uint32_t pixelFormat_ = media::kPixelFormat32BGRA;
    bool discardsLateFrames_ = true;
    Delegate delegate_;
    std::shared_ptr<dispatch::Queue> queue_;
    // Shared with queued jobs so a delivery that outlives the output stays safe.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
using VideoDataOutputPtr = std::shared_ptr<VideoDataOutput>;

// Attaches inputs and outputs and runs the capture. Frames of the first input go to every
// output while the session runs.
// Thread: one caller at a time (the controller's session queue); isRunning from any thread.
class CaptureSession {
  public:
    virtual ~CaptureSession() = default;

    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;

    [[nodiscard]] virtual bool canAddInput(const DeviceInputPtr& input) const = 0;
    virtual void addInput(DeviceInputPtr input) = 0;
    virtual void removeInput(const DeviceInputPtr& input) = 0;
    [[nodiscard]] virtual std::vector<DeviceInputPtr> inputs() const = 0;

    [[nodiscard]] virtual bool canAddOutput(const VideoDataOutputPtr& output) const = 0;
    virtual void addOutput(VideoDataOutputPtr output) = 0;
    [[nodiscard]] virtual std::vector<VideoDataOutputPtr> outputs() const = 0;

    virtual void setSessionPreset(SessionPreset preset) = 0;
    [[nodiscard]] virtual SessionPreset sessionPreset() const = 0;

    // Blocks until the session runs (or failed to start; then isRunning stays false).
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
};

struct DeviceChange {
    enum class Kind { connected, disconnected };
    Kind kind;
    std::string uniqueID;  // empty when the backend could not tell
};
using DeviceObserver = std::function<void(const DeviceChange&)>;

// Ends an observation when destroyed.
class ObserverToken {
  public:
    virtual ~ObserverToken() = default;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Devices of the given types and media type, in the backend's own order.
    [[nodiscard]] virtual std::vector<DevicePtr> discoverDevices(std::span<const DeviceType> types,
                                                                 MediaType mediaType) = 0;
    [[nodiscard]] virtual DevicePtr deviceWithUniqueID(std::string_view uniqueID) = 0;

    [[nodiscard]] virtual AuthorizationStatus authorizationStatus(MediaType mediaType) = 0;
    // Asks the user only while the status is notDetermined; otherwise answers at once with
    // whether access is authorised. The completion may run on any thread.
    virtual void requestAccess(MediaType mediaType,
                               std::function<void(bool granted)> completion) = 0;

    [[nodiscard]] virtual std::shared_ptr<CaptureSession> makeSession() = 0;
    [[nodiscard]] virtual DeviceInputResult makeDeviceInput(const DevicePtr& device) = 0;

    // Connect and disconnect notifications, delivered on `queue` while the token lives.
    [[nodiscard]] virtual std::unique_ptr<ObserverToken> observeDevices(
        std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) = 0;
};

}  // namespace corvane::capture
