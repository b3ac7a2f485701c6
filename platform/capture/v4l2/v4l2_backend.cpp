#include "platform/capture/v4l2/v4l2_backend.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/capture/basic_session.h"
#include "platform/capture/v4l2/bgra_conversion.h"
#include "platform/capture/v4l2/format_choice.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane::capture::v4l2 {
namespace {

// Pool buffers a stream may have out: one being filled, one in the delegate, and those the
// relay and previews still hold through their images.
constexpr std::size_t kPoolThreshold = 6;
// The capture thread looks at its stop flag at least this often.
constexpr int kPollTimeoutMilliseconds = 200;

std::string cardName(const v4l2_capability& cap) {
    return std::string(reinterpret_cast<const char*>(cap.card),
                       strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
}
std::string driverName(const v4l2_capability& cap) {
    return std::string(reinterpret_cast<const char*>(cap.driver),
                       strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
}

bool isCaptureNode(const v4l2_capability& cap) {
    const std::uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

bool refused(int err) {
    return err == -EACCES || err == -EPERM;
}

std::string openFailure(int err) {
    switch (-err) {
        case EACCES:
        case EPERM:
            return "Access to the camera was denied.";
        case EBUSY:
            return "The camera is in use by another application.";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "The camera is not connected.";
        default:
            return std::system_category().message(-err);
    }
}

class V4l2Device final : public Device {
  public:
    V4l2Device(std::string uniqueID, std::string name, std::string model, DeviceType type,
               std::string devicePath)
        : Device(std::move(uniqueID), std::move(name), std::move(model), type),
          devicePath_(std::move(devicePath)) {}
    [[nodiscard]] const std::string& devicePath() const { return devicePath_; }

  private:
    std::string devicePath_;
};

// An open node and the format chosen for it. The node is closed when the input goes, or
// earlier, by the capture thread, when its stream fails (so that a camera that is gone holds
// nothing open); an ioctl made through the input after that does nothing.
class V4l2Input final : public DeviceInput {
  public:
    V4l2Input(DevicePtr device, std::string devicePath, std::shared_ptr<V4l2Io> io, int fd,
              ChosenFormat format)
        : DeviceInput(std::move(device)),
          devicePath_(std::move(devicePath)),
          io_(std::move(io)),
          fd_(fd),
          format_(format) {}
    ~V4l2Input() override { closeNode(); }
    // The descriptor, for the thread that streams it (the only one that closes it early).
    [[nodiscard]] int fd() const {
        LockGuard lock(mutex_);
        return fd_;
    }
    // 0, or -errno; -EBADF once the node was closed.
    [[nodiscard]] int ioctl(unsigned long request, void* arg) const {
        LockGuard lock(mutex_);
        return fd_ >= 0 ? io_->ioctl(fd_, request, arg) : -EBADF;
    }
    void closeNode() {
        LockGuard lock(mutex_);
        if (fd_ >= 0) {
            io_->close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] const std::string& devicePath() const { return devicePath_; }
    [[nodiscard]] const ChosenFormat& format() const { return format_; }
    [[nodiscard]] const std::shared_ptr<V4l2Io>& io() const { return io_; }

  private:
    const std::string devicePath_;
    const std::shared_ptr<V4l2Io> io_;
    mutable Mutex mutex_;
    int fd_ GUARDED_BY(mutex_);
    const ChosenFormat format_;
};

class V4l2Session final : public BasicSession {
  public:
    // `streamLost` hears of a stream that failed by itself, with the node's path.
    explicit V4l2Session(std::function<void(const std::string&)> streamLost)
        : streamLost_(std::move(streamLost)) {}
    ~V4l2Session() override { stopStream(); }

  protected:
    bool startStream(const DeviceInputPtr& input) override {
        auto v4l2 = std::dynamic_pointer_cast<V4l2Input>(input);
        if (!v4l2 || !setUp(v4l2)) {
            tearDown();
            return false;
        }
        stop_.store(false, std::memory_order_release);
        thread_ = std::thread([this] { captureLoop(); });
        return true;
    }

    void stopStream() override {
        if (!input_) {
            return;
        }
        stop_.store(true, std::memory_order_release);
        // Stopping the queue also wakes a capture thread waiting in poll. A stream that
        // failed has closed its node already; then this does nothing.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        (void)input_->ioctl(VIDIOC_STREAMOFF, &type);
        if (thread_.joinable()) {
            thread_.join();
        }
        tearDown();
    }

  private:
    struct Mapping {
        void* address = nullptr;
        std::size_t length = 0;
    };

    bool setUp(const std::shared_ptr<V4l2Input>& input) {
        input_ = input;
        V4l2Io& io = *input->io();
        const int fd = input->fd();
        const ChosenFormat& chosen = input->format();

        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.pixelformat = chosen.fourcc;
        fmt.fmt.pix.width = chosen.width;
        fmt.fmt.pix.height = chosen.height;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        if (io.ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || !isConvertible(fmt.fmt.pix.pixelformat)) {
            return false;
        }
        // The driver may adjust the request; convert what it really sends.
        fourcc_ = fmt.fmt.pix.pixelformat;
        width_ = static_cast<int>(fmt.fmt.pix.width);
        height_ = static_cast<int>(fmt.fmt.pix.height);
        bytesPerLine_ = static_cast<int>(fmt.fmt.pix.bytesperline);

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = chosen.interval.numerator;
        parm.parm.capture.timeperframe.denominator = chosen.interval.denominator;
        (void)io.ioctl(fd, VIDIOC_S_PARM, &parm);  // some drivers have a fixed rate
        const auto& tpf = parm.parm.capture.timeperframe;
        frameDuration_ =
            tpf.denominator != 0 && tpf.numerator != 0
                ? media::MediaTime::make(tpf.numerator, static_cast<std::int32_t>(tpf.denominator))
                : media::MediaTime::make(chosen.interval.numerator,
                                         static_cast<std::int32_t>(chosen.interval.denominator));

        pool_ = media::PixelBufferPool::create({width_, height_});
        if (!pool_) {
            return false;
        }

        v4l2_requestbuffers req{};
        req.count = kStreamBuffers;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (io.ioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
            return false;
        }
        buffersRequested_ = true;
        for (std::uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (io.ioctl(fd, VIDIOC_QUERYBUF, &buf) != 0) {
                return false;
            }
            void* address = io.mmap(fd, buf.length, buf.m.offset);
            if (!address) {
                return false;
            }
            mappings_.push_back({address, buf.length});
            if (io.ioctl(fd, VIDIOC_QBUF, &buf) != 0) {
                return false;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_STREAMON, &type) != 0) {
            return false;
        }
        return true;
    }

    void tearDown() {
        if (!input_) {
            return;
        }
        V4l2Io& io = *input_->io();
        for (const auto& m : mappings_) {
            io.munmap(m.address, m.length);
        }
        mappings_.clear();
        if (buffersRequested_) {
            v4l2_requestbuffers req{};
            req.count = 0;
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            (void)input_->ioctl(VIDIOC_REQBUFS, &req);
            buffersRequested_ = false;
        }
        pool_.reset();
        input_.reset();
    }

    // The capture thread: waits for filled buffers, keeps only the newest of those that are
    // ready (late frames are dropped here, not queued), converts it when an output can take
    // it, and gives every buffer straight back to the driver.
    void captureLoop() {
        V4l2Io& io = *input_->io();
        const int fd = input_->fd();
        while (!stop_.load(std::memory_order_acquire)) {
            const PollResult ready = io.poll(fd, kPollTimeoutMilliseconds);
            if (ready == PollResult::timeout) {
                continue;
            }
            if (stop_.load(std::memory_order_acquire)) {
                break;
            }
            if (ready == PollResult::error) {
                streamFailed();
                return;
            }
            std::optional<v4l2_buffer> newest;
            for (;;) {
                v4l2_buffer buf{};
                buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                buf.memory = V4L2_MEMORY_MMAP;
                const int r = io.ioctl(fd, VIDIOC_DQBUF, &buf);
                if (r == -EAGAIN) {
                    break;
                }
                if (r != 0) {
                    if (!stop_.load(std::memory_order_acquire)) {
                        streamFailed();  // the camera is gone or broke
                    }
                    return;
                }
                if (newest && io.ioctl(fd, VIDIOC_QBUF, &*newest) != 0) {
                    streamFailed();
                    return;
                }
                newest = buf;
            }
            if (!newest) {
                continue;
            }
            if (newest->index < mappings_.size() && !(newest->flags & V4L2_BUF_FLAG_ERROR) &&
                wantsFrame()) {
                convertAndDeliver(*newest);
            }
            if (io.ioctl(fd, VIDIOC_QBUF, &*newest) != 0) {
                if (!stop_.load(std::memory_order_acquire)) {
                    streamFailed();
                }
                return;
            }
        }
    }

    // On the capture thread, when the node failed while streaming (the camera was unplugged
    // or broke): the buffers and the node are released at once, the session stops, and the
    // backend reports the camera's disconnection, as udev would, also where udev does not run.
    void streamFailed() {
        V4l2Io& io = *input_->io();
        for (const auto& m : mappings_) {
            io.munmap(m.address, m.length);
        }
        mappings_.clear();
        buffersRequested_ = false;  // they went with the node
        input_->closeNode();
        if (streamLost_) {
            streamLost_(input_->devicePath());
        }
        streamEnded();
    }

    void convertAndDeliver(const v4l2_buffer& buf) {
        auto result = pool_->createPixelBuffer(kPoolThreshold);
        if (result.status != media::PoolStatus::success) {
            return;
        }
        const Mapping& m = mappings_[buf.index];
        {
            media::ScopedPixelLock lock(*result.buffer, media::LockFlags::readWrite);
            const SourceFrame source{fourcc_,
                                     static_cast<const std::uint8_t*>(m.address),
                                     std::min<std::size_t>(buf.bytesused, m.length),
                                     width_,
                                     height_,
                                     bytesPerLine_};
            if (!lock.locked() || !convertToBgra(source, lock.base(),
                                                 static_cast<int>(result.buffer->bytesPerRow()))) {
                return;  // a corrupt frame is dropped
            }
        }
        // Capture drivers stamp buffers with CLOCK_MONOTONIC, the host clock of every queue.
        const std::int64_t pts = static_cast<std::int64_t>(buf.timestamp.tv_sec) * 1'000'000'000 +
                                 static_cast<std::int64_t>(buf.timestamp.tv_usec) * 1'000;
        const media::SampleTiming timing{frameDuration_, media::MediaTime::make(pts, 1'000'000'000),
                                         media::MediaTime::invalid()};
        const auto format = media::VideoFormatDescription::forImageBuffer(*result.buffer);
        if (auto sample = media::SampleBuffer::createForImageBuffer(std::move(result.buffer), true,
                                                                    format, timing)) {
            deliver(sample);
        }
    }

    // Written by startStream/stopStream on the configuration queue while no capture thread
    // runs; read by the capture thread in between.
    std::shared_ptr<V4l2Input> input_;
    std::vector<Mapping> mappings_;
    bool buffersRequested_ = false;
    std::shared_ptr<media::PixelBufferPool> pool_;
    std::uint32_t fourcc_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    media::MediaTime frameDuration_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    const std::function<void(const std::string&)> streamLost_;
};

}  // namespace

std::string uniqueIDFor(const NodeInfo& node) {
    const std::string& base = node.byId.empty() ? node.byPath : node.byId;
    return "v4l2:" + base + "-video-index" + std::to_string(node.index);
}

std::string modelIDFor(const std::string& driver, const NodeInfo& node) {
    if (node.usbVendorID.empty() || node.usbProductID.empty()) {
        return driver;
    }
    return driver + " " + node.usbVendorID + ":" + node.usbProductID;
}

class V4l2Backend::Token final : public ObserverToken {
  public:
    Token(std::weak_ptr<V4l2Backend> backend, std::uint64_t id)
        : backend_(std::move(backend)), id_(id) {}
    ~Token() override {
        if (auto b = backend_.lock()) {
            b->removeObserver(id_);
        }
    }

  private:
    std::weak_ptr<V4l2Backend> backend_;
    std::uint64_t id_;
};

std::shared_ptr<V4l2Backend> V4l2Backend::create(std::shared_ptr<V4l2Io> io) {
    return std::make_shared<V4l2Backend>(std::move(io));
}

V4l2Backend::V4l2Backend(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

V4l2Backend::~V4l2Backend() {
    std::unique_ptr<HotplugWatch> watch;
    {
        LockGuard lock(mutex_);
        watch = std::move(watch_);
    }
    // Destroyed outside the lock: the watch joins a thread that may be in onNodeEvent.
}

std::vector<DevicePtr> V4l2Backend::listCaptureDevices() {
    std::vector<DevicePtr> devices;
    std::map<std::string, std::string> idByPath;
    for (const NodeInfo& node : io_->listNodes()) {
        const std::string id = uniqueIDFor(node);
        const DeviceType type =
            node.fixed ? DeviceType::builtInWideAngleCamera : DeviceType::external;
        const int fd = io_->open(node.devicePath);
        if (fd < 0) {
            // A node we may not open cannot be asked what it is; the first node of a device
            // is its capture node, so that one is listed (and will report the refusal).
            if (refused(fd) && node.index == 0) {
                devices.push_back(std::make_shared<V4l2Device>(
                    id, node.name, modelIDFor(node.driver.empty() ? "v4l2" : node.driver, node),
                    type, node.devicePath));
                idByPath[node.devicePath] = id;
            }
            continue;
        }
        v4l2_capability cap{};
        const bool capture = io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && isCaptureNode(cap);
        io_->close(fd);
        if (!capture) {
            continue;
        }
        const std::string card = cardName(cap);
        devices.push_back(std::make_shared<V4l2Device>(id, card.empty() ? node.name : card,
                                                       modelIDFor(driverName(cap), node), type,
                                                       node.devicePath));
        idByPath[node.devicePath] = id;
    }
    std::stable_sort(devices.begin(), devices.end(), [](const DevicePtr& a, const DevicePtr& b) {
        return a->uniqueID() < b->uniqueID();
    });
    LockGuard lock(mutex_);
    for (auto& [path, id] : idByPath) {
        idByPath_[path] = id;
    }
    return devices;
}

std::vector<DevicePtr> V4l2Backend::discoverDevices(std::span<const DeviceType> types,
                                                    MediaType mediaType) {
    std::vector<DevicePtr> found;
    if (mediaType != MediaType::video) {
        return found;
    }
    for (auto& d : listCaptureDevices()) {
        if (std::find(types.begin(), types.end(), d->deviceType()) != types.end()) {
            found.push_back(std::move(d));
        }
    }
    return found;
}

DevicePtr V4l2Backend::deviceWithUniqueID(std::string_view uniqueID) {
    for (auto& d : listCaptureDevices()) {
        if (d->uniqueID() == uniqueID) {
            return d;
        }
    }
    return nullptr;
}

AuthorizationStatus V4l2Backend::authorizationStatus(MediaType mediaType) {
    if (mediaType != MediaType::video) {
        return AuthorizationStatus::denied;
    }
    bool sawRefusal = false;
    for (const NodeInfo& node : io_->listNodes()) {
        const int fd = io_->open(node.devicePath);
        if (fd >= 0) {
            io_->close(fd);
            return AuthorizationStatus::authorized;
        }
        sawRefusal = sawRefusal || refused(fd);
    }
    // Nothing refused (no cameras, or only vanished ones): nothing stands in the way.
    return sawRefusal ? AuthorizationStatus::denied : AuthorizationStatus::authorized;
}

void V4l2Backend::requestAccess(MediaType mediaType, std::function<void(bool)> completion) {
    // No prompt exists for device nodes: the system's answer is final.
    completion(authorizationStatus(mediaType) == AuthorizationStatus::authorized);
}

std::shared_ptr<CaptureSession> V4l2Backend::makeSession() {
    return std::make_shared<V4l2Session>([weak = weak_from_this()](const std::string& path) {
        if (auto self = weak.lock()) {
            self->onNodeEvent({NodeEvent::Kind::removed, path});
        }
    });
}

DeviceInputResult V4l2Backend::makeDeviceInput(const DevicePtr& device) {
    const auto* v4l2 = dynamic_cast<const V4l2Device*>(device.get());
    if (!v4l2) {
        return CaptureError{"The device is not a V4L2 camera."};
    }
    const int fd = io_->open(v4l2->devicePath());
    if (fd < 0) {
        return CaptureError{openFailure(fd)};
    }
    // The node number may now belong to another device: check it is still this camera.
    v4l2_capability cap{};
    if (io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 || !isCaptureNode(cap)) {
        io_->close(fd);
        return CaptureError{"The device is not a video capture device."};
    }
    const std::vector<FrameMode> modes = enumerateModes(*io_, fd);
    const auto chosen = chooseHighFormat(modes);
    if (!chosen) {
        io_->close(fd);
        return CaptureError{"The camera offers no picture format that can be converted."};
    }
    return DeviceInputPtr(
        std::make_shared<V4l2Input>(device, v4l2->devicePath(), io_, fd, *chosen));
}

std::unique_ptr<ObserverToken> V4l2Backend::observeDevices(std::shared_ptr<dispatch::Queue> queue,
                                                           DeviceObserver observer) {
    bool startWatch = false;
    std::uint64_t id = 0;
    {
        LockGuard lock(mutex_);
        id = nextObserverID_++;
        observers_[id] = {std::move(queue), std::move(observer)};
        startWatch = !watch_;
    }
    if (startWatch) {
        // Learn the current nodes first, so that a removal can name its camera.
        (void)listCaptureDevices();
        auto watch = io_->watchNodes([weak = weak_from_this()](const NodeEvent& e) {
            if (auto self = weak.lock()) {
                self->onNodeEvent(e);
            }
        });
        LockGuard lock(mutex_);
        if (!watch_) {
            watch_ = std::move(watch);
        }
    }
    return std::make_unique<Token>(weak_from_this(), id);
}

void V4l2Backend::onNodeEvent(const NodeEvent& event) {
    DeviceChange change{event.kind == NodeEvent::Kind::added ? DeviceChange::Kind::connected
                                                             : DeviceChange::Kind::disconnected,
                        {}};
    if (event.kind == NodeEvent::Kind::added) {
        (void)listCaptureDevices();
    }
    std::vector<Observer> observers;
    {
        LockGuard lock(mutex_);
        if (auto it = idByPath_.find(event.devicePath); it != idByPath_.end()) {
            change.uniqueID = it->second;
            if (event.kind == NodeEvent::Kind::removed) {
                idByPath_.erase(it);
            }
        } else {
            // Not a capture node (metadata or output), or a removal already reported: a
            // failed stream and udev's event both report the same unplugging.
            return;
        }
        for (auto& [oid, o] : observers_) {
            observers.push_back(o);
        }
    }
    for (auto& o : observers) {
        o.queue->async([observer = o.observer, change] { observer(change); });
    }
}

void V4l2Backend::removeObserver(std::uint64_t id) {
    LockGuard lock(mutex_);
    observers_.erase(id);
}

}  // namespace corvane::capture::v4l2
