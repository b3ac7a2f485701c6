#pragma once
// The seam between the loopback bridge and the kernel: the video nodes as sysfs names them,
// the calls the bridge makes on a node (open, ioctl, mmap, munmap, write, close), and word
// of nodes coming and going where udev runs. The system implementation calls the kernel and
// libudev; the fake beside it (fake_video_devices.h) plays v4l2loopback devices in memory.
// Thread: any thread; watchNodes' callback runs on the implementation's own thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::cmio::outputs::v4l2loopback {

struct VideoNode {
    std::string path;  // "/dev/video10"
    // The name sysfs gives the node (v4l2loopback: its card label); empty when unknown, and
    // then only opening the node tells what it is.
    std::string name;
};

class NodeWatch {
  public:
    virtual ~NodeWatch() = default;
};

class VideoDeviceCalls {
  public:
    virtual ~VideoDeviceCalls() = default;
    // The /dev/video* nodes, in path order. Cheap: reads names, opens nothing.
    [[nodiscard]] virtual std::vector<VideoNode> nodes() = 0;
    // Read-write and non-blocking. A descriptor, or -errno.
    [[nodiscard]] virtual int open(const std::string& path) = 0;
    // 0, or -errno.
    [[nodiscard]] virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    // A shared read-write mapping of a driver buffer, or null.
    [[nodiscard]] virtual void* mmap(int fd, std::size_t length, std::int64_t offset) = 0;
    virtual void munmap(void* address, std::size_t length) = 0;
    // Bytes written, or -errno.
    [[nodiscard]] virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual void close(int fd) = 0;
    // Calls `onChange` whenever a video node is added or removed, until the watch is
    // destroyed. Null where udev does not run: then the caller looks for itself.
    [[nodiscard]] virtual std::unique_ptr<NodeWatch> watchNodes(std::function<void()> onChange) = 0;
};

// /dev/video* through sysfs, the kernel and (where udevd runs) libudev.
[[nodiscard]] std::shared_ptr<VideoDeviceCalls> makeSystemVideoDeviceCalls();

}  // namespace corvane::cmio::outputs::v4l2loopback
