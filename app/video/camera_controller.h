#pragma once
// Capture of one physical camera at a time: lists the cameras the user may pick (never this
// system's own virtual camera), asks for camera permission, attaches a camera by unique ID,
// runs the capture session and hands every frame's pixel buffer to onFrame.
// Lifecycle: created once by the model (create(), shared ownership) and kept for the run.
// Threads: construction, setOnFrame, start and stop on the main thread; start and stop do
// their work on the session queue; frames and onFrame on the video queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/dispatch/queue.h"
#include "platform/log/logger.h"
#include "platform/media/pixel_buffer.h"

namespace corvane {

class CameraController : public std::enable_shared_from_this<CameraController> {
  public:
    using FrameCallback = std::function<void(const std::shared_ptr<media::PixelBuffer>&)>;

    [[nodiscard]] static std::shared_ptr<CameraController> create(
        std::shared_ptr<capture::Backend> backend, dispatch::QueueFactory& queues,
        std::shared_ptr<log::Sink> logSink);

    // Set once, before the first start; runs on the video queue and must return before the
    // next frame can be delivered.
    void setOnFrame(FrameCallback onFrame) { onFrame_ = std::move(onFrame); }

    // Both return at once; the work runs in call order on the session queue and does
    // nothing if the controller is gone by then.
    void start(std::string deviceID);
    void stop();

    // The cameras the user may pick, in the backend's order, without the virtual camera.
    [[nodiscard]] static std::vector<capture::DevicePtr> discoverCameras(capture::Backend& backend);
    // Logs one info line, with name and unique ID, for each camera in `after` that `before`
    // lacks ("connected") and each in `before` that `after` lacks ("disconnected"): a camera
    // unplugged mid-stream and plugged back in is told once each way, however many device
    // notifications the backend sent for it. Main thread (the model's camera lists).
    void logCameraChanges(const std::vector<capture::DevicePtr>& before,
                          const std::vector<capture::DevicePtr>& after) const;
    // The virtual camera's own devices, by exact name or model: never a camera to pick.
    [[nodiscard]] static bool isVirtualCamera(const capture::Device& device);
    // Answers whether video capture is authorised, asking the user only while that is not
    // yet determined. The completion may run on any thread.
    static void requestAccess(capture::Backend& backend,
                              std::function<void(bool granted)> completion);

    // The output's delegate entry: one sample buffer, on the video queue.
    void captureOutput(const std::shared_ptr<const media::SampleBuffer>& sampleBuffer);

    [[nodiscard]] const std::shared_ptr<capture::CaptureSession>& session() const {
        return session_;
    }
    [[nodiscard]] const capture::VideoDataOutputPtr& output() const { return output_; }
    [[nodiscard]] const std::shared_ptr<dispatch::Queue>& sessionQueue() const {
        return sessionQueue_;
    }
    [[nodiscard]] const std::shared_ptr<dispatch::Queue>& videoQueue() const { return videoQueue_; }
    // Session queue only (tests read it while that queue is idle).
    [[nodiscard]] const std::optional<std::string>& currentDeviceID() const {
        return currentDeviceID_;
    }

    CameraController(std::shared_ptr<capture::Backend> backend, dispatch::QueueFactory& queues,
                     std::shared_ptr<log::Sink> logSink);

  private:
    void startOnSessionQueue(const std::string& deviceID);
    void stopOnSessionQueue();

    std::shared_ptr<capture::Backend> backend_;
    log::Logger log_;

    std::shared_ptr<capture::CaptureSession> session_;
    capture::VideoDataOutputPtr output_;
    std::shared_ptr<dispatch::Queue> sessionQueue_;
    std::shared_ptr<dispatch::Queue> videoQueue_;
    capture::DeviceInputPtr currentInput_;        // session queue only
    std::optional<std::string> currentDeviceID_;  // session queue only
    bool loggedFirstFrame_ = false;               // video queue only
    FrameCallback onFrame_;                       // written before capture starts
};

}  // namespace corvane
