#pragma once
// Writes the virtual camera's output stream into a v4l2loopback device whose card label is
// "Corvane", as YUYV 1920 × 1080 at 30 frames per second, so that every V4L2 application
// (browsers, video-call clients) can open the camera. While the bridge runs it watches the
// output stream like any viewer, so the stream never stops (and exclusive_caps=1 never hides
// the device) while the daemon runs.
// Lifecycle: start() finds and configures the device, then a thread of its own converts and
// writes each frame; destroying the bridge stops the stream and closes the device.
// Thread: start and the destructor on one thread; frames arrive on the client's thread.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/cmio/client.h"
#include "platform/log/logger.h"

namespace corvane::cmio::socket {

// The device calls the bridge makes, so that tests can stand in for the device.
class VideoDeviceCalls {
  public:
    virtual ~VideoDeviceCalls() = default;
    // Paths of the video devices to look at, in order.
    [[nodiscard]] virtual std::vector<std::string> candidates() = 0;
    // A descriptor, or -1.
    [[nodiscard]] virtual int open(const std::string& path) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual void close(int fd) = 0;
};

// /dev/video* through the kernel.
[[nodiscard]] std::shared_ptr<VideoDeviceCalls> makeSystemVideoDeviceCalls();

struct BridgeOptions {
    std::string cardLabel = "Corvane";
    std::string deviceName = "Corvane";  // the camera system's device to watch
    int width = 1920;
    int height = 1080;
    int framesPerSecond = 30;
};

class LoopbackBridge {
  public:
    // Null when there is no such device (one info line) or it cannot be set up (one error).
    [[nodiscard]] static std::unique_ptr<LoopbackBridge> start(
        std::shared_ptr<CameraSystemClient> client, std::shared_ptr<VideoDeviceCalls> calls,
        log::Logger log, BridgeOptions options = {});
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    [[nodiscard]] const std::string& devicePath() const;
    [[nodiscard]] std::size_t framesWritten() const;

    struct State;
    explicit LoopbackBridge(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::cmio::socket
