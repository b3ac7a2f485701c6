#pragma once
// Writes the virtual camera's output stream into a v4l2loopback device whose card label is
// "Corvane", as YUYV 1920 × 1080 at 30 frames per second, so that every V4L2 application
// (browsers, video-call clients) can open the camera.
//
// The bridge streams through the device's output queue: format, buffers (mmap where the
// module offers them, write() otherwise), STREAMON, one queued buffer per frame, the
// buffers filled in turn. v4l2loopback
// records a writer only at STREAMON, and gives the output capability back when a recorded
// writer's descriptor closes, which the kernel does even for a process that was killed; so
// the device outlives any number of daemon restarts.
//
// Lifecycle: start() returns at once; the bridge looks for the device on its queue and,
// until one is found, again on every udev event for a video node (where udev runs) or every
// half second (where it does not).
// While it streams it holds a watch on the output stream (so the stream runs and the idle
// picture reaches the device while the host is not feeding). A device that fails or vanishes
// is unmapped and closed, and the bridge looks again. Destroying the bridge unmaps the
// buffers and closes the device, as the kernel does for a killed process, so readers that
// hold the device keep it, with its capture capability, until the next daemon writes.
// Thread: start and the destructor on any one thread; looking and writing run on the given
// serial queue; frames arrive on the tap's thread and only wake the queue.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/cmio/contract.h"
#include "platform/cmio/outputs/output_tap.h"
#include "platform/cmio/outputs/v4l2loopback/video_devices.h"
#include "platform/dispatch/queue.h"
#include "platform/log/logger.h"

namespace corvane::cmio::outputs::v4l2loopback {

struct BridgeOptions {
    std::string cardLabel = std::string(kVirtualCameraName);
    int width = kVirtualCameraWidth;
    int height = kVirtualCameraHeight;
    int framesPerSecond = kVirtualCameraFramesPerSecond;
    // How often to look for the device where no udev events say when to.
    dispatch::Duration lookInterval = std::chrono::milliseconds(500);
};

// Driver buffers asked for: one the readers see while we fill another, and slack for a
// reader that is a frame behind. v4l2loopback grants at most its max_buffers (2 by default).
inline constexpr unsigned kBridgeBuffers = 4;

class LoopbackBridge {
  public:
    [[nodiscard]] static std::unique_ptr<LoopbackBridge> start(
        std::shared_ptr<OutputStreamTap> tap, std::shared_ptr<VideoDeviceCalls> calls,
        std::shared_ptr<dispatch::Queue> queue, log::Logger log, BridgeOptions options = {});
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    // The device streamed to now; empty while the bridge looks for one.
    [[nodiscard]] std::string devicePath() const;
    [[nodiscard]] std::size_t framesWritten() const;

    struct State;
    explicit LoopbackBridge(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::cmio::outputs::v4l2loopback
