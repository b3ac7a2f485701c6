#pragma once
// Cameras in memory behind the V4L2 seam: each plays a node with its capabilities, formats,
// sizes and intervals, honours the streaming ioctls with its own buffers, and lets a test
// push frames, refuse opens (EACCES, EBUSY) and unplug the camera mid-stream.
// Thread: any thread; poll() blocks until a frame, a stream-off or an unplug.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/v4l2/format_choice.h"
#include "platform/capture/v4l2/v4l2_io.h"

namespace corvane::capture::v4l2 {

struct FakeCamera {
    NodeInfo node;
    std::string card = "Fake Camera";
    std::string driver = "uvcvideo";
    std::uint32_t deviceCaps = 0;  // 0: video capture with streaming
    std::vector<FrameMode> modes;
    int openError = 0;  // an errno that open() answers with
};

class FakeV4l2Io final : public V4l2Io {
  public:
    void addCamera(FakeCamera camera);
    // The node vanishes: opens fail with ENOENT, calls on open descriptors with ENODEV,
    // and waiting polls wake with an error. `announce` false: no removal event follows, as
    // where no udev runs and nothing watches /dev.
    void unplug(const std::string& devicePath, bool announce = true);
    void setOpenError(const std::string& devicePath, int error);
    // Fills the next queued buffer of a streaming node; false when none is queued.
    bool pushFrame(const std::string& devicePath, const std::vector<std::uint8_t>& bytes);
    // Fills several buffers at once, as when frames arrive faster than they are taken.
    // Returns how many were filled.
    std::size_t pushFrames(const std::string& devicePath,
                           const std::vector<std::vector<std::uint8_t>>& frames);

    struct NodeState {
        bool streaming = false;
        std::optional<std::uint32_t> fourcc;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::optional<FrameInterval> interval;
        unsigned buffersRequested = 0;
        int openCount = 0;       // descriptors open now
        std::size_t mapped = 0;  // mappings now
        std::size_t queued = 0;  // buffers with the driver
    };
    [[nodiscard]] NodeState state(const std::string& devicePath) const;
    // Waits until the node has `count` buffers queued while streaming, or is unplugged;
    // false when `deadline` passed first.
    [[nodiscard]] bool waitUntilQueued(
        const std::string& devicePath, std::size_t count,
        std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Waits until nothing streams on the node and no mapping is left; false when `deadline`
    // passed first.
    [[nodiscard]] bool waitUntilIdle(
        const std::string& devicePath,
        std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    // V4l2Io.
    std::vector<NodeInfo> listNodes() override;
    int open(const std::string& devicePath) override;
    void close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(int fd, std::size_t length, std::int64_t offset) override;
    void munmap(void* address, std::size_t length) override;
    PollResult poll(int fd, int timeoutMilliseconds) override;
    std::unique_ptr<HotplugWatch> watchNodes(
        std::function<void(const NodeEvent&)> onEvent) override;

  private:
    struct Buffer {
        std::vector<std::uint8_t> bytes;
        std::uint32_t bytesUsed = 0;
        bool queued = false;
        std::uint32_t sequence = 0;
    };
    struct Camera {
        FakeCamera spec;
        bool present = true;
        NodeState state;
        std::vector<Buffer> buffers;
        std::deque<std::uint32_t> done;  // filled buffers, oldest first
        std::uint32_t sequence = 0;
    };
    class Watch;
    Camera* cameraForFd(int fd);
    bool fillLocked(Camera& c, const std::vector<std::uint8_t>& bytes);
    int handle(Camera& c, unsigned long request, void* arg);
    void emit(const NodeEvent& e);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Camera> cameras_;  // by device path
    std::vector<std::string> order_;         // listing order
    std::map<int, std::string> fds_;
    int nextFd_ = 100;
    std::function<void(const NodeEvent&)> watcher_;
};

}  // namespace corvane::capture::v4l2
