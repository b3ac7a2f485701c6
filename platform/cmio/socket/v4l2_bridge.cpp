#include "platform/cmio/socket/v4l2_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <libyuv/convert_from_argb.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/thread_annotations.h"

namespace corvane::cmio::socket {

namespace {

class SystemVideoDeviceCalls final : public VideoDeviceCalls {
  public:
    std::vector<std::string> candidates() override {
        std::vector<std::string> out;
        if (DIR* dir = ::opendir("/dev")) {
            while (dirent* e = ::readdir(dir)) {
                if (std::strncmp(e->d_name, "video", 5) == 0) {
                    out.push_back(std::string("/dev/") + e->d_name);
                }
            }
            ::closedir(dir);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        int rc;
        do {
            rc = ::ioctl(fd, request, argument);
        } while (rc != 0 && errno == EINTR);
        return rc;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        return ::write(fd, data, size);
    }
    void close(int fd) override { ::close(fd); }
};

}  // namespace

std::shared_ptr<VideoDeviceCalls> makeSystemVideoDeviceCalls() {
    return std::make_shared<SystemVideoDeviceCalls>();
}

struct LoopbackBridge::State {
    State(std::shared_ptr<CameraSystemClient> c, std::shared_ptr<VideoDeviceCalls> d, log::Logger l,
          BridgeOptions o)
        : client(std::move(c)), calls(std::move(d)), log(std::move(l)), options(std::move(o)) {}

    const std::shared_ptr<CameraSystemClient> client;
    const std::shared_ptr<VideoDeviceCalls> calls;
    const log::Logger log;
    const BridgeOptions options;
    int fd = -1;
    std::string path;
    ObjectID device = 0;
    ObjectID stream = 0;
    std::thread writer;
    std::atomic<std::size_t> written{0};

    Mutex mutex;
    std::condition_variable_any wake;
    SampleBufferPtr latest GUARDED_BY(mutex);  // only the newest frame waits: never a backlog
    bool stopping GUARDED_BY(mutex) = false;

    void writeLoop();
};

void LoopbackBridge::State::writeLoop() {
    const int w = options.width;
    const int h = options.height;
    std::vector<std::uint8_t> yuyv(static_cast<std::size_t>(w) * h * 2);
    bool reportedFailure = false;
    for (;;) {
        SampleBufferPtr frame;
        {
            LockGuard lock(mutex);
            wake.wait(mutex, [&]() REQUIRES(mutex) { return stopping || latest != nullptr; });
            if (stopping) {
                return;
            }
            frame = std::move(latest);
            latest = nullptr;
        }
        const auto& image = frame->imageBuffer();
        if (image->width() != w || image->height() != h) {
            continue;  // not the camera's format; the device keeps its last picture
        }
        {
            media::ScopedPixelLock lock(*image, media::LockFlags::readOnly);
            if (!lock.base()) {
                continue;
            }
            // BGRA in memory is libyuv's "ARGB" (little-endian word order).
            libyuv::ARGBToYUY2(lock.base(), static_cast<int>(image->bytesPerRow()), yuyv.data(),
                               w * 2, w, h);
        }
        frame.reset();  // the daemon may reuse the buffer while we write
        const ssize_t n = calls->write(fd, yuyv.data(), yuyv.size());
        if (n != static_cast<ssize_t>(yuyv.size())) {
            if (!reportedFailure) {
                log.error("Writing to %{public}s failed", path);
                reportedFailure = true;
            }
            continue;
        }
        written.fetch_add(1, std::memory_order_relaxed);
    }
}

LoopbackBridge::LoopbackBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<LoopbackBridge> LoopbackBridge::start(std::shared_ptr<CameraSystemClient> client,
                                                      std::shared_ptr<VideoDeviceCalls> calls,
                                                      log::Logger log, BridgeOptions options) {
    auto s = std::make_shared<State>(std::move(client), std::move(calls), std::move(log),
                                     std::move(options));
    for (const std::string& path : s->calls->candidates()) {
        const int fd = s->calls->open(path);
        if (fd < 0) {
            continue;
        }
        v4l2_capability cap{};
        const bool match =
            s->calls->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
            std::string(reinterpret_cast<const char*>(cap.card),
                        strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card))) ==
                s->options.cardLabel &&
            (((cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities) &
             V4L2_CAP_VIDEO_OUTPUT) != 0;
        if (match) {
            s->fd = fd;
            s->path = path;
            break;
        }
        s->calls->close(fd);
    }
    if (s->fd < 0) {
        s->log.info("No v4l2loopback device labelled %{public}s; not bridging",
                    s->options.cardLabel);
        return nullptr;
    }
    auto fail = [&](const char* what) -> std::unique_ptr<LoopbackBridge> {
        s->log.error("v4l2loopback %{public}s: %{public}s failed", s->path, std::string_view(what));
        s->calls->close(s->fd);
        return nullptr;
    };
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = static_cast<std::uint32_t>(s->options.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(s->options.height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = static_cast<std::uint32_t>(s->options.width) * 2;
    format.fmt.pix.sizeimage =
        format.fmt.pix.bytesperline * static_cast<std::uint32_t>(s->options.height);
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (s->calls->ioctl(s->fd, VIDIOC_S_FMT, &format) != 0 ||
        format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV ||
        format.fmt.pix.width != static_cast<std::uint32_t>(s->options.width) ||
        format.fmt.pix.height != static_cast<std::uint32_t>(s->options.height)) {
        return fail("setting YUYV format");
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe.numerator = 1;
    parm.parm.output.timeperframe.denominator =
        static_cast<std::uint32_t>(s->options.framesPerSecond);
    if (s->calls->ioctl(s->fd, VIDIOC_S_PARM, &parm) != 0) {
        return fail("setting the frame rate");
    }
    for (ObjectID d : s->client->devices()) {
        if (s->client->deviceName(d) == s->options.deviceName) {
            s->device = d;
            break;
        }
    }
    const auto streams =
        s->device != 0 ? s->client->deviceStreams(s->device) : std::vector<ObjectID>{};
    if (streams.empty()) {
        return fail("finding the camera's output stream");
    }
    s->stream = streams.front();  // the output stream is registered first
    s->writer = std::thread([raw = s.get()] { raw->writeLoop(); });
    std::weak_ptr<State> weak = s;
    const Status handlerStatus =
        s->client->setFrameHandler(s->stream, [weak](const ReceivedFrame& frame) {
            if (auto state = weak.lock()) {
                {
                    LockGuard lock(state->mutex);
                    state->latest = frame.sampleBuffer;
                }
                state->wake.notify_one();
            }
        });
    auto bridge = std::make_unique<LoopbackBridge>(s);
    if (handlerStatus != kStatusOK || s->client->startStream(s->device, s->stream) != kStatusOK) {
        s->log.error("v4l2loopback %{public}s: the output stream did not start", s->path);
        return nullptr;  // the destructor undoes what was set up
    }
    s->log.info("Bridging the camera to %{public}s", s->path);
    return bridge;
}

LoopbackBridge::~LoopbackBridge() {
    State& s = *state_;
    (void)s.client->stopStream(s.device, s.stream);
    (void)s.client->setFrameHandler(s.stream, {});
    {
        LockGuard lock(s.mutex);
        s.stopping = true;
        s.latest = nullptr;
    }
    s.wake.notify_all();
    if (s.writer.joinable()) {
        s.writer.join();
    }
    if (s.fd >= 0) {
        s.calls->close(s.fd);
    }
}

const std::string& LoopbackBridge::devicePath() const {
    return state_->path;
}

std::size_t LoopbackBridge::framesWritten() const {
    return state_->written.load();
}

}  // namespace corvane::cmio::socket
