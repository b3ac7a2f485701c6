// The kernel's V4L2 nodes and libudev. udev's database gives the by-id and by-path names
// where udevd runs; without it (containers, test VMs) they are built from sysfs alone, and
// hot-plug comes from inotify on /dev, where the kernel's devtmpfs adds and removes nodes.

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/base/device_calls.h"
#include "platform/base/unique_fd.h"
#include "platform/capture/v4l2/v4l2_io.h"
#include "platform/dispatch/descriptor_watch.h"

namespace corvane::capture::v4l2 {
namespace {

std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

std::string property(udev_device* d, const char* key) {
    return text(udev_device_get_property_value(d, key));
}

// Characters a by-id link keeps; udev replaces the others the same way.
std::string sanitize(std::string s) {
    for (char& c : s) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return s;
}

NodeInfo describe(udev_device* dev) {
    NodeInfo node;
    node.devicePath = text(udev_device_get_devnode(dev));
    node.name = text(udev_device_get_sysattr_value(dev, "name"));
    node.index = std::atoi(text(udev_device_get_sysattr_value(dev, "index")).c_str());

    udev_device* parent = udev_device_get_parent(dev);  // owned by dev
    if (parent) {
        node.driver = text(udev_device_get_driver(parent));
    }
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    std::string serial;
    if (usb) {
        node.usbVendorID = text(udev_device_get_sysattr_value(usb, "idVendor"));
        node.usbProductID = text(udev_device_get_sysattr_value(usb, "idProduct"));
        serial = text(udev_device_get_sysattr_value(usb, "serial"));
        node.fixed = text(udev_device_get_sysattr_value(usb, "removable")) == "fixed";
    }
    if (!serial.empty()) {
        const std::string idSerial = property(dev, "ID_SERIAL");
        if (!idSerial.empty()) {
            node.byId = "usb-" + idSerial;
        } else {
            std::string vendor = text(udev_device_get_sysattr_value(usb, "manufacturer"));
            std::string model = text(udev_device_get_sysattr_value(usb, "product"));
            if (vendor.empty()) {
                vendor = node.usbVendorID;
            }
            if (model.empty()) {
                model = node.usbProductID;
            }
            node.byId = "usb-" + sanitize(vendor + "_" + model + "_" + serial);
        }
    }
    node.byPath = property(dev, "ID_PATH");
    if (node.byPath.empty() && parent) {
        // The parent's place in the device tree, as "platform-vivid.0" or
        // "pci0000:00-0000:00:14.0-usb1-1-1-1-1:1.0".
        std::string path = text(udev_device_get_devpath(parent));
        if (path.rfind("/devices/", 0) == 0) {
            path = path.substr(9);
        }
        std::replace(path.begin(), path.end(), '/', '-');
        node.byPath = path;
    }
    return node;
}

class UdevWatch final : public HotplugWatch {
  public:
    UdevWatch(udev* u, udev_monitor* monitor, std::function<void(const NodeEvent&)> onEvent)
        : udev_(u), monitor_(monitor), onEvent_(std::move(onEvent)) {
        watch_.emplace(udev_monitor_get_fd(monitor_), [this] { receive(); });
    }
    ~UdevWatch() override {
        watch_.reset();
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

  private:
    void receive() {
        udev_device* dev = udev_monitor_receive_device(monitor_);
        if (!dev) {
            return;
        }
        const std::string action = text(udev_device_get_action(dev));
        const std::string node = text(udev_device_get_devnode(dev));
        udev_device_unref(dev);
        if (node.empty()) {
            return;
        }
        if (action == "add") {
            onEvent_({NodeEvent::Kind::added, node});
        } else if (action == "remove") {
            onEvent_({NodeEvent::Kind::removed, node});
        }
    }

    udev* udev_;
    udev_monitor* monitor_;
    std::function<void(const NodeEvent&)> onEvent_;
    std::optional<dispatch::DescriptorWatch> watch_;
};

// Node names the watch reports: "video" and a number.
bool isVideoNodeName(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') {
        return false;
    }
    for (const char* p = name + 5; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

class InotifyWatch final : public HotplugWatch {
  public:
    InotifyWatch(UniqueFd inotify, std::string directory,
                 std::function<void(const NodeEvent&)> onEvent)
        : inotify_(std::move(inotify)),
          directory_(std::move(directory)),
          onEvent_(std::move(onEvent)),
          watch_(inotify_.get(), [this] { receive(); }) {}

  private:
    void receive() {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->len == 0 || !isVideoNodeName(e->name)) {
                continue;
            }
            const bool added = e->mask & (IN_CREATE | IN_MOVED_TO);
            onEvent_({added ? NodeEvent::Kind::added : NodeEvent::Kind::removed,
                      directory_ + "/" + e->name});
        }
    }

    UniqueFd inotify_;
    std::string directory_;
    std::function<void(const NodeEvent&)> onEvent_;
    dispatch::DescriptorWatch watch_;  // last: destroyed (joined) first
};

class SystemV4l2Io final : public V4l2Io {
  public:
    std::vector<NodeInfo> listNodes() override {
        std::vector<NodeInfo> nodes;
        udev* u = udev_new();
        if (!u) {
            return nodes;
        }
        udev_enumerate* e = udev_enumerate_new(u);
        udev_enumerate_add_match_subsystem(e, "video4linux");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!dev) {
                continue;
            }
            NodeInfo node = describe(dev);
            udev_device_unref(dev);
            // Only /dev/videoN: radio, vbi and subdevice nodes share the subsystem.
            if (node.devicePath.rfind("/dev/video", 0) == 0) {
                nodes.push_back(std::move(node));
            }
        }
        udev_enumerate_unref(e);
        udev_unref(u);
        return nodes;
    }

    int open(const std::string& devicePath) override { return device_calls::open(devicePath); }

    void close(int fd) override { ::close(fd); }

    int ioctl(int fd, unsigned long request, void* arg) override {
        return device_calls::ioctl(fd, request, arg);
    }

    void* mmap(int fd, std::size_t length, std::int64_t offset) override {
        return device_calls::mmap(fd, length, offset);
    }

    void munmap(void* address, std::size_t length) override { ::munmap(address, length); }

    PollResult poll(int fd, int timeoutMilliseconds) override {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMilliseconds);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            return PollResult::timeout;
        }
        if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            return PollResult::error;
        }
        return PollResult::readable;
    }

    std::unique_ptr<HotplugWatch> watchNodes(
        std::function<void(const NodeEvent&)> onEvent) override {
        if (::access("/run/udev/control", F_OK) != 0) {
            return watchDeviceDirectory("/dev", std::move(onEvent));  // no udevd to tell us
        }
        udev* u = udev_new();
        if (!u) {
            return nullptr;
        }
        udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
        if (!monitor) {
            udev_unref(u);
            return nullptr;
        }
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr);
        if (udev_monitor_enable_receiving(monitor) < 0) {
            udev_monitor_unref(monitor);
            udev_unref(u);
            return nullptr;
        }
        return std::make_unique<UdevWatch>(u, monitor, std::move(onEvent));
    }
};

}  // namespace

std::unique_ptr<HotplugWatch> watchDeviceDirectory(const std::string& directory,
                                                   std::function<void(const NodeEvent&)> onEvent) {
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify || ::inotify_add_watch(inotify.get(), directory.c_str(),
                                        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
        return nullptr;
    }
    return std::make_unique<InotifyWatch>(std::move(inotify), directory, std::move(onEvent));
}

std::shared_ptr<V4l2Io> makeSystemV4l2Io() {
    return std::make_shared<SystemV4l2Io>();
}

}  // namespace corvane::capture::v4l2
