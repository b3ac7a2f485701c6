#include "platform/capture/v4l2/fake_v4l2_io.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::capture::v4l2 {
namespace {

constexpr std::int64_t kBufferStride = 1 << 24;  // mmap offsets: index × this

std::size_t frameBytes(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return std::size_t{w} * h * 2;
        case V4L2_PIX_FMT_NV12:
            return std::size_t{w} * h * 3 / 2;
        default:
            return std::size_t{w} * h * 2;  // room for a compressed frame
    }
}

void copyName(std::uint8_t* dst, std::size_t size, const std::string& s) {
    std::memset(dst, 0, size);
    std::memcpy(dst, s.data(), std::min(size - 1, s.size()));
}

}  // namespace

class FakeV4l2Io::Watch final : public HotplugWatch {
  public:
    explicit Watch(FakeV4l2Io& io) : io_(io) {}
    ~Watch() override {
        std::lock_guard lock(io_.mutex_);
        io_.watcher_ = nullptr;
    }

  private:
    FakeV4l2Io& io_;
};

void FakeV4l2Io::addCamera(FakeCamera camera) {
    const std::string path = camera.node.devicePath;
    {
        std::lock_guard lock(mutex_);
        cameras_.erase(path);
        std::erase(order_, path);
        Camera c;
        c.spec = std::move(camera);
        cameras_.emplace(path, std::move(c));
        order_.push_back(path);
    }
    emit({NodeEvent::Kind::added, path});
}

void FakeV4l2Io::unplug(const std::string& devicePath, bool announce) {
    {
        std::lock_guard lock(mutex_);
        auto it = cameras_.find(devicePath);
        if (it == cameras_.end()) {
            return;
        }
        it->second.present = false;
        std::erase(order_, devicePath);
    }
    changed_.notify_all();
    if (announce) {
        emit({NodeEvent::Kind::removed, devicePath});
    }
}

void FakeV4l2Io::setOpenError(const std::string& devicePath, int error) {
    std::lock_guard lock(mutex_);
    if (auto it = cameras_.find(devicePath); it != cameras_.end()) {
        it->second.spec.openError = error;
    }
}

bool FakeV4l2Io::fillLocked(Camera& c, const std::vector<std::uint8_t>& bytes) {
    if (!c.present || !c.state.streaming) {
        return false;
    }
    auto b =
        std::find_if(c.buffers.begin(), c.buffers.end(), [](const Buffer& x) { return x.queued; });
    if (b == c.buffers.end()) {
        return false;
    }
    const std::size_t n = std::min(bytes.size(), b->bytes.size());
    std::memcpy(b->bytes.data(), bytes.data(), n);
    b->bytesUsed = static_cast<std::uint32_t>(n);
    b->queued = false;
    b->sequence = c.sequence++;
    --c.state.queued;
    c.done.push_back(static_cast<std::uint32_t>(b - c.buffers.begin()));
    return true;
}

bool FakeV4l2Io::pushFrame(const std::string& devicePath, const std::vector<std::uint8_t>& bytes) {
    return pushFrames(devicePath, {bytes}) == 1;
}

std::size_t FakeV4l2Io::pushFrames(const std::string& devicePath,
                                   const std::vector<std::vector<std::uint8_t>>& frames) {
    std::size_t filled = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = cameras_.find(devicePath);
        if (it == cameras_.end()) {
            return 0;
        }
        for (const auto& f : frames) {
            if (!fillLocked(it->second, f)) {
                break;
            }
            ++filled;
        }
    }
    changed_.notify_all();
    return filled;
}

FakeV4l2Io::NodeState FakeV4l2Io::state(const std::string& devicePath) const {
    std::lock_guard lock(mutex_);
    auto it = cameras_.find(devicePath);
    return it == cameras_.end() ? NodeState{} : it->second.state;
}

bool FakeV4l2Io::waitUntilQueued(const std::string& devicePath, std::size_t count,
                                 std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
        auto it = cameras_.find(devicePath);
        return it == cameras_.end() || !it->second.present ||
               (it->second.state.streaming && it->second.state.queued >= count);
    });
}

bool FakeV4l2Io::waitUntilIdle(const std::string& devicePath,
                               std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
        auto it = cameras_.find(devicePath);
        return it == cameras_.end() ||
               (!it->second.state.streaming && it->second.state.mapped == 0);
    });
}

std::vector<NodeInfo> FakeV4l2Io::listNodes() {
    std::lock_guard lock(mutex_);
    std::vector<NodeInfo> nodes;
    for (const auto& path : order_) {
        nodes.push_back(cameras_.at(path).spec.node);
    }
    return nodes;
}

int FakeV4l2Io::open(const std::string& devicePath) {
    std::lock_guard lock(mutex_);
    auto it = cameras_.find(devicePath);
    if (it == cameras_.end() || !it->second.present) {
        return -ENOENT;
    }
    if (it->second.spec.openError != 0) {
        return -it->second.spec.openError;
    }
    const int fd = nextFd_++;
    fds_[fd] = devicePath;
    ++it->second.state.openCount;
    return fd;
}

void FakeV4l2Io::close(int fd) {
    {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            return;
        }
        Camera& c = cameras_.at(it->second);
        --c.state.openCount;
        fds_.erase(it);
    }
    changed_.notify_all();
}

FakeV4l2Io::Camera* FakeV4l2Io::cameraForFd(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : &cameras_.at(it->second);
}

int FakeV4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        Camera* c = cameraForFd(fd);
        if (!c) {
            return -EBADF;
        }
        if (!c->present) {
            return -ENODEV;
        }
        r = handle(*c, request, arg);
    }
    changed_.notify_all();
    return r;
}

int FakeV4l2Io::handle(Camera& c, unsigned long request, void* arg) {
    const auto& modes = c.spec.modes;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            copyName(cap->driver, sizeof cap->driver, c.spec.driver);
            copyName(cap->card, sizeof cap->card, c.spec.card);
            cap->device_caps = c.spec.deviceCaps ? c.spec.deviceCaps
                                                 : (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            std::vector<std::uint32_t> formats;
            for (const auto& m : modes) {
                if (std::find(formats.begin(), formats.end(), m.fourcc) == formats.end()) {
                    formats.push_back(m.fourcc);
                }
            }
            if (d->index >= formats.size()) {
                return -EINVAL;
            }
            d->pixelformat = formats[d->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            std::uint32_t i = 0;
            for (const auto& m : modes) {
                if (m.fourcc == s->pixel_format && i++ == s->index) {
                    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    s->discrete = {m.width, m.height};
                    return 0;
                }
            }
            return -EINVAL;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* e = static_cast<v4l2_frmivalenum*>(arg);
            for (const auto& m : modes) {
                if (m.fourcc == e->pixel_format && m.width == e->width && m.height == e->height) {
                    if (e->index >= m.intervals.size()) {
                        return -EINVAL;
                    }
                    e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                    e->discrete = {m.intervals[e->index].numerator,
                                   m.intervals[e->index].denominator};
                    return 0;
                }
            }
            return -EINVAL;
        }
        case VIDIOC_S_FMT: {
            if (c.state.streaming || c.state.buffersRequested) {
                return -EBUSY;
            }
            auto* f = static_cast<v4l2_format*>(arg);
            auto& pix = f->fmt.pix;
            auto it = std::find_if(modes.begin(), modes.end(), [&](const FrameMode& m) {
                return m.fourcc == pix.pixelformat && m.width == pix.width &&
                       m.height == pix.height;
            });
            if (it == modes.end()) {
                it = modes.begin();  // drivers fall back to a format of their own
            }
            if (it == modes.end()) {
                return -EINVAL;
            }
            pix.pixelformat = it->fourcc;
            pix.width = it->width;
            pix.height = it->height;
            pix.bytesperline = it->fourcc == V4L2_PIX_FMT_YUYV   ? it->width * 2
                               : it->fourcc == V4L2_PIX_FMT_NV12 ? it->width
                                                                 : 0;
            pix.sizeimage =
                static_cast<std::uint32_t>(frameBytes(it->fourcc, it->width, it->height));
            c.state.fourcc = it->fourcc;
            c.state.width = it->width;
            c.state.height = it->height;
            return 0;
        }
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            c.state.interval = FrameInterval{p->parm.capture.timeperframe.numerator,
                                             p->parm.capture.timeperframe.denominator};
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* req = static_cast<v4l2_requestbuffers*>(arg);
            if (c.state.streaming || c.state.mapped != 0) {
                return -EBUSY;
            }
            c.buffers.clear();
            c.done.clear();
            c.state.queued = 0;
            if (req->count > 0) {
                req->count = std::max<std::uint32_t>(req->count, 2);
                const std::size_t size = frameBytes(*c.state.fourcc, c.state.width, c.state.height);
                c.buffers.resize(req->count);
                for (auto& b : c.buffers) {
                    b.bytes.assign(size, 0);
                }
            }
            c.state.buffersRequested = req->count;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= c.buffers.size()) {
                return -EINVAL;
            }
            b->length = static_cast<std::uint32_t>(c.buffers[b->index].bytes.size());
            b->m.offset = static_cast<std::uint32_t>(b->index * kBufferStride);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= c.buffers.size() || c.buffers[b->index].queued) {
                return -EINVAL;
            }
            c.buffers[b->index].queued = true;
            ++c.state.queued;
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (!c.state.streaming) {
                return -EINVAL;
            }
            if (c.done.empty()) {
                return -EAGAIN;
            }
            const std::uint32_t index = c.done.front();
            c.done.pop_front();
            b->index = index;
            b->bytesused = c.buffers[index].bytesUsed;
            b->sequence = c.buffers[index].sequence;
            b->flags = 0;
            b->timestamp = {static_cast<time_t>(b->sequence / 30),
                            static_cast<suseconds_t>(b->sequence % 30 * 33'333)};
            return 0;
        }
        case VIDIOC_STREAMON:
            if (c.buffers.empty()) {
                return -EINVAL;
            }
            c.state.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            c.state.streaming = false;
            for (auto& b : c.buffers) {
                b.queued = false;
            }
            c.done.clear();
            c.state.queued = 0;
            return 0;
        default:
            return -ENOTTY;
    }
}

void* FakeV4l2Io::mmap(int fd, std::size_t length, std::int64_t offset) {
    std::lock_guard lock(mutex_);
    Camera* c = cameraForFd(fd);
    if (!c || !c->present) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(offset / kBufferStride);
    if (index >= c->buffers.size() || length > c->buffers[index].bytes.size()) {
        return nullptr;
    }
    ++c->state.mapped;
    return c->buffers[index].bytes.data();
}

void FakeV4l2Io::munmap(void* address, std::size_t) {
    {
        std::lock_guard lock(mutex_);
        for (auto& [path, c] : cameras_) {
            for (auto& b : c.buffers) {
                if (b.bytes.data() == address && c.state.mapped > 0) {
                    --c.state.mapped;
                }
            }
        }
    }
    changed_.notify_all();
}

PollResult FakeV4l2Io::poll(int fd, int timeoutMilliseconds) {
    std::unique_lock lock(mutex_);
    Camera* c = cameraForFd(fd);
    if (!c) {
        return PollResult::error;
    }
    // The timeout is only a backstop for a broken test; every wake-up is an event.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds) * 50,
                      [&] { return !c->present || !c->state.streaming || !c->done.empty(); });
    if (!c->present || !c->state.streaming) {
        return PollResult::error;
    }
    return c->done.empty() ? PollResult::timeout : PollResult::readable;
}

std::unique_ptr<HotplugWatch> FakeV4l2Io::watchNodes(
    std::function<void(const NodeEvent&)> onEvent) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(onEvent);
    return std::make_unique<Watch>(*this);
}

void FakeV4l2Io::emit(const NodeEvent& e) {
    std::function<void(const NodeEvent&)> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = watcher_;
    }
    if (watcher) {
        watcher(e);
    }
}

}  // namespace corvane::capture::v4l2
