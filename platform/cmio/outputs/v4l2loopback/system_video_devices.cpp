// The kernel's video nodes: names from sysfs, calls on /dev/videoN, and udev's events where
// udevd runs. udev is taken to run when its control socket exists, as libudev itself decides.

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/base/device_calls.h"
#include "platform/base/unique_fd.h"
#include "platform/cmio/outputs/v4l2loopback/video_devices.h"
#include "platform/dispatch/descriptor_watch.h"

namespace corvane::cmio::outputs::v4l2loopback {
namespace {

// "video12" → 12; anything else → -1.
int nodeNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') {
        return -1;
    }
    char* end = nullptr;
    const long n = std::strtol(name + 5, &end, 10);
    return *end == '\0' && n >= 0 ? static_cast<int>(n) : -1;
}

std::vector<std::pair<int, std::string>> numberedEntries(const char* directory) {
    std::vector<std::pair<int, std::string>> out;
    if (DIR* dir = ::opendir(directory)) {
        while (dirent* e = ::readdir(dir)) {
            if (const int n = nodeNumber(e->d_name); n >= 0) {
                out.emplace_back(n, e->d_name);
            }
        }
        ::closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class UdevNodeWatch final : public NodeWatch {
  public:
    UdevNodeWatch(udev* u, udev_monitor* monitor, std::function<void()> onChange)
        : udev_(u), monitor_(monitor), onChange_(std::move(onChange)) {
        watch_.emplace(udev_monitor_get_fd(monitor_), [this] { receive(); });
    }
    ~UdevNodeWatch() override {
        watch_.reset();
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

  private:
    void receive() {
        if (udev_device* dev = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(dev);
            const bool change =
                action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
            udev_device_unref(dev);
            if (change) {
                onChange_();
            }
        }
    }

    udev* udev_;
    udev_monitor* monitor_;
    std::function<void()> onChange_;
    std::optional<dispatch::DescriptorWatch> watch_;
};

class SystemVideoDeviceCalls final : public VideoDeviceCalls {
  public:
    std::vector<VideoNode> nodes() override {
        std::vector<VideoNode> out;
        for (const auto& [n, entry] : numberedEntries("/sys/class/video4linux")) {
            std::string name;
            std::ifstream file("/sys/class/video4linux/" + entry + "/name");
            std::getline(file, name);
            out.push_back({"/dev/" + entry, name});
        }
        if (out.empty()) {
            // No sysfs (an unusual container): the nodes themselves, unnamed.
            for (const auto& [n, entry] : numberedEntries("/dev")) {
                out.push_back({"/dev/" + entry, {}});
            }
        }
        return out;
    }
    int open(const std::string& path) override { return device_calls::open(path); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        return device_calls::ioctl(fd, request, argument);
    }
    void* mmap(int fd, std::size_t length, std::int64_t offset) override {
        return device_calls::mmap(fd, length, offset);
    }
    void munmap(void* address, std::size_t length) override { ::munmap(address, length); }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        return device_calls::write(fd, data, size);
    }
    void close(int fd) override { ::close(fd); }

    std::unique_ptr<NodeWatch> watchNodes(std::function<void()> onChange) override {
        if (::access("/run/udev/control", F_OK) != 0) {
            return nullptr;  // no udevd: nobody would send the events
        }
        udev* u = udev_new();
        if (!u) {
            return nullptr;
        }
        udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor) {
                udev_monitor_unref(monitor);
            }
            udev_unref(u);
            return nullptr;
        }
        return std::make_unique<UdevNodeWatch>(u, monitor, std::move(onChange));
    }
};

}  // namespace

std::shared_ptr<VideoDeviceCalls> makeSystemVideoDeviceCalls() {
    return std::make_shared<SystemVideoDeviceCalls>();
}

}  // namespace corvane::cmio::outputs::v4l2loopback
