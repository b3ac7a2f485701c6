#pragma once
// The seam between the V4L2 backend and the system: device nodes as udev/sysfs describe
// them, and the handful of calls made on a node (open, close, ioctl, mmap, munmap, poll),
// plus hot-plug events. The system implementation calls the kernel, libudev and inotify; the fake
// beside it (fake_v4l2_io.h) plays cameras in memory so that tests reach every path.
// Thread: any thread; watchNodes' callback runs on the implementation's own thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::capture::v4l2 {

// What udev and sysfs say about one /dev/videoN node.
struct NodeInfo {
    std::string devicePath;  // "/dev/video0": changes when the camera is plugged again
    std::string name;        // sysfs name (the card name)
    std::string driver;      // kernel driver of the device ("uvcvideo"), from sysfs
    int index = 0;           // node number within its device: 0 is the capture node
    // As /dev/v4l/by-id names the device ("usb-<vendor>_<model>_<serial>"); empty when the
    // device has no serial number, since then two identical cameras would share it.
    std::string byId;
    // As /dev/v4l/by-path names the port ("pci-0000:00:14.0-usb-0:1:1.0"), stable as long as
    // the camera stays in the same port.
    std::string byPath;
    std::string usbVendorID;   // "046d"; empty for non-USB devices
    std::string usbProductID;  // "085e"
    bool fixed = false;        // the USB port says the device is built in
};

struct NodeEvent {
    enum class Kind { added, removed };
    Kind kind;
    std::string devicePath;
};

class HotplugWatch {
  public:
    virtual ~HotplugWatch() = default;
};

enum class PollResult { readable, timeout, error };

class V4l2Io {
  public:
    virtual ~V4l2Io() = default;

    [[nodiscard]] virtual std::vector<NodeInfo> listNodes() = 0;
    // Read-write and non-blocking. A descriptor, or -errno.
    [[nodiscard]] virtual int open(const std::string& devicePath) = 0;
    virtual void close(int fd) = 0;
    // 0, or -errno.
    [[nodiscard]] virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // A shared mapping of a driver buffer, or null.
    [[nodiscard]] virtual void* mmap(int fd, std::size_t length, std::int64_t offset) = 0;
    virtual void munmap(void* address, std::size_t length) = 0;
    // Waits until a buffer can be dequeued, the node fails or the timeout passes.
    [[nodiscard]] virtual PollResult poll(int fd, int timeoutMilliseconds) = 0;
    // Node added/removed events until the watch is destroyed; null when unavailable.
    [[nodiscard]] virtual std::unique_ptr<HotplugWatch> watchNodes(
        std::function<void(const NodeEvent&)> onEvent) = 0;
};

// The kernel and libudev. Hot-plug events come from udev where udevd runs, and from the
// nodes appearing in and vanishing from /dev (devtmpfs) where it does not.
[[nodiscard]] std::shared_ptr<V4l2Io> makeSystemV4l2Io();

// Added/removed events for the videoN entries of `directory`, from inotify. Null when
// inotify cannot watch it.
[[nodiscard]] std::unique_ptr<HotplugWatch> watchDeviceDirectory(
    const std::string& directory, std::function<void(const NodeEvent&)> onEvent);

}  // namespace corvane::capture::v4l2
