#include "platform/cmio/outputs/v4l2loopback/fake_video_devices.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::cmio::outputs::v4l2loopback {
namespace {

constexpr std::int64_t kBufferStride = 1 << 24;  // mmap offsets: index × this

void copyName(std::uint8_t* into, std::size_t size, const std::string& s) {
    std::memset(into, 0, size);
    std::memcpy(into, s.data(), std::min(size - 1, s.size()));
}

}  // namespace

class FakeVideoDevices::Watch final : public NodeWatch {
  public:
    explicit Watch(FakeVideoDevices& devices) : devices_(devices) {}
    ~Watch() override {
        std::lock_guard lock(devices_.mutex_);
        devices_.onChange_ = nullptr;
    }

  private:
    FakeVideoDevices& devices_;
};

void FakeVideoDevices::add(const std::string& path, NodeSpec spec) {
    {
        std::lock_guard lock(mutex_);
        ++generations_[path];
        Node node;
        node.spec = std::move(spec);
        nodes_[path] = std::move(node);
    }
    notify();
}

void FakeVideoDevices::remove(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) {
            return;
        }
        retire(it->second);
        nodes_.erase(it);
        ++generations_[path];  // descriptors of the old node now fail with ENODEV
    }
    notify();
}

void FakeVideoDevices::endProcess(const std::vector<int>& spared) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, opener] : fds_) {
        if (!opener.dead && std::find(spared.begin(), spared.end(), fd) == spared.end()) {
            if (auto it = nodes_.find(opener.path);
                it != nodes_.end() && generations_[opener.path] == opener.generation) {
                it->second.mapped = 0;
            }
            closeLocked(fd, opener);
        }
    }
}

void FakeVideoDevices::setUdevRuns(bool runs) {
    std::lock_guard lock(mutex_);
    udevRuns_ = runs;
}

void FakeVideoDevices::notify() {
    std::function<void()> onChange;
    {
        std::lock_guard lock(mutex_);
        onChange = onChange_;
    }
    if (onChange) {
        onChange();
    }
}

FakeVideoDevices::NodeState FakeVideoDevices::state(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        return {};
    }
    const Node& n = it->second;
    NodeState s;
    s.present = true;
    s.showsOutput = n.spec.loopback && n.readyForOutput;
    s.showsCapture = !n.spec.loopback || n.readyForCapture > 0;
    s.openCount = n.openCount;
    s.mapped = n.mapped;
    s.pixelFormat = n.pixelFormat;
    s.width = n.width;
    s.height = n.height;
    s.fps = n.fps;
    s.framesWritten = n.framesWritten;
    s.writesIntoHeldBuffers = n.writesIntoHeldBuffers;
    s.lastFrame = n.lastFrame;
    return s;
}

std::vector<std::string> FakeVideoDevices::callsOn(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? std::vector<std::string>{} : it->second.calls;
}

void FakeVideoDevices::clearCalls() {
    std::lock_guard lock(mutex_);
    for (auto& [path, node] : nodes_) {
        node.calls.clear();
    }
}

std::vector<VideoNode> FakeVideoDevices::nodes() {
    std::lock_guard lock(mutex_);
    std::vector<VideoNode> out;
    for (const auto& [path, node] : nodes_) {
        out.push_back({path, node.spec.namedInSysfs ? node.spec.label : std::string()});
    }
    return out;
}

int FakeVideoDevices::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        return -ENOENT;
    }
    ++it->second.openCount;
    it->second.calls.push_back("open");
    const int fd = nextFd_++;
    fds_[fd] = {path, generations_[path]};
    return fd;
}

int FakeVideoDevices::ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard lock(mutex_);
    auto f = fds_.find(fd);
    if (f == fds_.end() || f->second.dead) {
        return -EBADF;
    }
    auto n = nodes_.find(f->second.path);
    if (n == nodes_.end() || generations_[f->second.path] != f->second.generation) {
        return -ENODEV;
    }
    return handle(n->second, f->second, request, argument);
}

std::vector<FakeVideoDevices::Opener*> FakeVideoDevices::othersOn(const std::string& path,
                                                                  const Opener* except) {
    std::vector<Opener*> out;
    for (auto& [fd, o] : fds_) {
        if (&o != except && !o.dead && o.path == path && o.generation == generations_[path]) {
            out.push_back(&o);
        }
    }
    return out;
}

int FakeVideoDevices::handle(Node& node, Opener& opener, unsigned long request, void* argument) {
    switch (request) {
        case VIDIOC_QUERYCAP: {
            node.calls.push_back("QUERYCAP");
            auto* cap = static_cast<v4l2_capability*>(argument);
            *cap = {};
            copyName(cap->card, sizeof cap->card, node.spec.label);
            std::uint32_t caps = V4L2_CAP_STREAMING;
            if (!node.spec.loopback) {
                caps |= V4L2_CAP_VIDEO_CAPTURE;
            } else {
                caps |= V4L2_CAP_READWRITE;
                caps |= node.readyForOutput ? V4L2_CAP_VIDEO_OUTPUT : 0;
                caps |= node.readyForCapture > 0 ? V4L2_CAP_VIDEO_CAPTURE : 0;
            }
            cap->device_caps = caps;
            cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_S_FMT: {
            node.calls.push_back("S_FMT");
            auto* f = static_cast<v4l2_format*>(argument);
            if (!node.spec.loopback || f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                return -EINVAL;
            }
            if (node.readyForCapture == 0) {  // readers present keep the format
                node.pixelFormat = f->fmt.pix.pixelformat;
                node.width = f->fmt.pix.width;
                node.height = f->fmt.pix.height;
                node.bytesPerLine = node.width * 2;
                node.sizeImage = node.bytesPerLine * node.height;
            }
            f->fmt.pix.pixelformat = node.pixelFormat;
            f->fmt.pix.width = node.width;
            f->fmt.pix.height = node.height;
            f->fmt.pix.bytesperline = node.bytesPerLine;
            f->fmt.pix.sizeimage = node.sizeImage;
            return 0;
        }
        case VIDIOC_S_PARM: {
            node.calls.push_back("S_PARM");
            auto* p = static_cast<v4l2_streamparm*>(argument);
            const auto& t = p->parm.output.timeperframe;
            node.fps = t.numerator ? t.denominator / t.numerator : 0;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(argument);
            node.calls.push_back("REQBUFS " + std::to_string(r->count));
            if (!node.spec.offersMmap || r->memory != V4L2_MEMORY_MMAP) {
                return -EINVAL;
            }
            // 0.12.7 resets every buffer's flags first, whatever the count.
            node.flaggedMapped.assign(node.flaggedMapped.size(), false);
            if (r->count == 0) {
                return 0;
            }
            if (!node.buffers.empty() && !othersOn(opener.path, &opener).empty()) {
                r->count = static_cast<std::uint32_t>(node.buffers.size());  // in use: kept
                return 0;
            }
            r->count = std::min(r->count, node.spec.maxBuffers);
            retire(node);
            node.buffers.assign(r->count, std::vector<std::uint8_t>(node.sizeImage));
            node.flaggedMapped.assign(r->count, false);
            node.queued.clear();
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(argument);
            node.calls.push_back("QUERYBUF " + std::to_string(b->index));
            if (b->index >= node.buffers.size()) {
                return -EINVAL;
            }
            b->length = static_cast<std::uint32_t>(node.buffers[b->index].size());
            b->m.offset = static_cast<std::uint32_t>(b->index * kBufferStride);
            return 0;
        }
        case VIDIOC_STREAMON:
            node.calls.push_back("STREAMON");
            if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                return -EINVAL;
            }
            if (node.spec.streamOnError != 0) {
                return -node.spec.streamOnError;
            }
            opener.writer = true;
            node.readyForOutput = false;
            node.readyForCapture = 1;
            return 0;
        case VIDIOC_STREAMOFF:
            node.calls.push_back("STREAMOFF");
            return 0;  // 0.12.7 does nothing
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(argument);
            if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {  // a reader gives its buffer back
                if (b->index >= node.buffers.size()) {
                    return -EINVAL;
                }
                opener.held = -1;
                return 0;
            }
            node.calls.push_back("QBUF " + std::to_string(b->index));
            if (b->index >= node.buffers.size()) {
                return -EINVAL;
            }
            for (Opener* o : othersOn(opener.path, &opener)) {
                if (o->held == static_cast<int>(b->index)) {
                    ++node.writesIntoHeldBuffers;
                }
            }
            const auto& bytes = node.buffers[b->index];
            node.lastFrame.assign(
                bytes.begin(), bytes.begin() + std::min<std::size_t>(b->bytesused, bytes.size()));
            ++node.framesWritten;
            // 0.12.7 neither refuses a buffer queued already nor takes it off its list.
            std::erase(node.queued, b->index);
            node.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(argument);
            if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {  // a reader takes the newest frame
                if (node.queued.empty() || opener.readUpTo >= node.framesWritten) {
                    return -EAGAIN;
                }
                opener.readUpTo = node.framesWritten;
                if (!node.flaggedMapped.at(node.queued.back())) {
                    return -EINVAL;  // "trying to return not mapped buf"
                }
                opener.held = static_cast<int>(node.queued.back());
                b->index = node.queued.back();
                b->sequence = static_cast<std::uint32_t>(node.framesWritten - 1);
                return 0;
            }
            node.calls.push_back("DQBUF");
            if (node.queued.empty()) {
                return -EAGAIN;
            }
            b->index = node.queued.back();  // the most recently queued, as 0.12.7 answers
            return 0;
        }
        default:
            return -ENOTTY;
    }
}

void* FakeVideoDevices::mmap(int fd, std::size_t length, std::int64_t offset) {
    std::lock_guard lock(mutex_);
    auto f = fds_.find(fd);
    if (f == fds_.end() || f->second.dead) {
        return nullptr;
    }
    auto n = nodes_.find(f->second.path);
    if (n == nodes_.end() || generations_[f->second.path] != f->second.generation) {
        return nullptr;
    }
    Node& node = n->second;
    const auto index = static_cast<std::size_t>(offset / kBufferStride);
    node.calls.push_back("mmap " + std::to_string(index));
    if (index >= node.buffers.size() || length > node.buffers[index].size()) {
        return nullptr;
    }
    ++node.mapped;
    node.flaggedMapped[index] = true;
    return node.buffers[index].data();
}

void FakeVideoDevices::munmap(void* address, std::size_t) {
    std::lock_guard lock(mutex_);
    for (auto& [path, node] : nodes_) {
        for (auto& b : node.buffers) {
            if (b.data() == address && node.mapped > 0) {
                node.calls.push_back("munmap");
                --node.mapped;
            }
        }
    }
}

ssize_t FakeVideoDevices::write(int fd, const void* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    auto f = fds_.find(fd);
    if (f == fds_.end() || f->second.dead) {
        return -EBADF;
    }
    auto n = nodes_.find(f->second.path);
    if (n == nodes_.end() || generations_[f->second.path] != f->second.generation) {
        return -ENODEV;
    }
    Node& node = n->second;
    node.calls.push_back("write");
    if (!node.spec.loopback || (node.spec.writeNeedsStream && !f->second.writer)) {
        return -EINVAL;
    }
    // 0.12.7: a write hides the output capability without recording a writer.
    node.readyForOutput = false;
    node.readyForCapture = std::max(node.readyForCapture, 1);
    const std::size_t n2 = std::min<std::size_t>(size, node.sizeImage);
    const auto* p = static_cast<const std::uint8_t*>(data);
    node.lastFrame.assign(p, p + n2);
    ++node.framesWritten;
    return static_cast<ssize_t>(n2);
}

void FakeVideoDevices::close(int fd) {
    std::lock_guard lock(mutex_);
    auto f = fds_.find(fd);
    if (f == fds_.end() || f->second.dead) {
        return;
    }
    closeLocked(fd, f->second);
}

void FakeVideoDevices::closeLocked(int, Opener& opener) {
    opener.dead = true;
    auto n = nodes_.find(opener.path);
    if (n == nodes_.end() || generations_[opener.path] != opener.generation) {
        return;
    }
    Node& node = n->second;
    node.calls.push_back("close");
    --node.openCount;
    if (opener.writer) {
        node.readyForOutput = true;
    }
    if (node.openCount == 0) {
        node.readyForCapture = 0;
        retire(node);
    }
}

void FakeVideoDevices::retire(Node& node) {
    for (auto& b : node.buffers) {
        retired_.push_back(std::move(b));
    }
    node.buffers.clear();
    node.flaggedMapped.clear();
    node.queued.clear();
}

std::unique_ptr<NodeWatch> FakeVideoDevices::watchNodes(std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    if (!udevRuns_) {
        return nullptr;
    }
    onChange_ = std::move(onChange);
    return std::make_unique<Watch>(*this);
}

}  // namespace corvane::cmio::outputs::v4l2loopback
