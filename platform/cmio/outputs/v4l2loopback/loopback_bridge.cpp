#include "platform/cmio/outputs/v4l2loopback/loopback_bridge.h"

#include <linux/videodev2.h>

#include <libyuv/convert_from_argb.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/dispatch/timer.h"

namespace corvane::cmio::outputs::v4l2loopback {
namespace {

std::string cardOf(const v4l2_capability& cap) {
    return std::string(reinterpret_cast<const char*>(cap.card),
                       strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
}

std::uint32_t capsOf(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool offersOutput(const v4l2_capability& cap) {
    return (capsOf(cap) & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

bool offersCapture(const v4l2_capability& cap) {
    return (capsOf(cap) & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

std::string reason(int negativeErrno) {
    return std::system_category().message(-negativeErrno);
}

struct Mapping {
    std::uint8_t* address = nullptr;
    std::size_t length = 0;
};

}  // namespace

struct LoopbackBridge::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<OutputStreamTap> t, std::shared_ptr<VideoDeviceCalls> c,
          std::shared_ptr<dispatch::Queue> q, log::Logger l, BridgeOptions o)
        : tap(std::move(t)),
          calls(std::move(c)),
          queue(std::move(q)),
          log(std::move(l)),
          options(std::move(o)) {}

    const std::shared_ptr<OutputStreamTap> tap;
    const std::shared_ptr<VideoDeviceCalls> calls;
    const std::shared_ptr<dispatch::Queue> queue;
    const log::Logger log;
    const BridgeOptions options;
    std::atomic<std::size_t> written{0};

    // The device session. Jobs on the queue and the destructor take it; frames never do.
    mutable Mutex mutex;
    bool stopped GUARDED_BY(mutex) = false;
    int fd GUARDED_BY(mutex) = -1;
    std::string path GUARDED_BY(mutex);
    std::uint32_t bytesPerLine GUARDED_BY(mutex) = 0;
    std::uint32_t imageSize GUARDED_BY(mutex) = 0;
    std::vector<Mapping> mappings GUARDED_BY(mutex);  // empty: frames go by write()
    // Mapped buffers are filled in turn, never by what DQBUF answers: v4l2loopback 0.12.7
    // hands back the most recently queued buffer, the very one readers are being given.
    std::uint32_t nextBuffer GUARDED_BY(mutex) = 0;
    std::size_t buffersWithUs GUARDED_BY(mutex) = 0;      // not queued to the driver
    std::vector<std::uint8_t> scratch GUARDED_BY(mutex);  // the write() path's frame
    std::unique_ptr<OutputStreamTap::Watch> watch GUARDED_BY(mutex);
    std::unique_ptr<NodeWatch> nodeWatch GUARDED_BY(mutex);
    std::shared_ptr<dispatch::TimerSource> timer GUARDED_BY(mutex);
    // Nodes whose set-up failed; not tried again until a look no longer sees them.
    std::set<std::string> refused GUARDED_BY(mutex);
    bool saidMissing GUARDED_BY(mutex) = false;
    // Our nodes that offer neither output nor capture, said once each while they stay so.
    std::set<std::string> saidStuck GUARDED_BY(mutex);

    // Only the newest frame waits for the queue: never a backlog.
    Mutex frameMutex;
    SampleBufferPtr latest GUARDED_BY(frameMutex);
    bool writeScheduled GUARDED_BY(frameMutex) = false;

    void begin();
    void look() REQUIRES(mutex);
    [[nodiscard]] bool setUp(int openFd, const std::string& nodePath) REQUIRES(mutex);
    void tearDown() REQUIRES(mutex);
    void lose(std::string_view what, int error) REQUIRES(mutex);
    void keepLooking() REQUIRES(mutex);
    void offer(SampleBufferPtr frame);
    void writeLatest();
    [[nodiscard]] bool writeFrame(media::PixelBuffer& image) REQUIRES(mutex);
    void lookSoon();
};

void LoopbackBridge::State::begin() {
    std::weak_ptr<State> weak = weak_from_this();
    auto nodeWatchMade = calls->watchNodes([weak] {
        if (auto self = weak.lock()) {
            self->lookSoon();
        }
    });
    {
        LockGuard lock(mutex);
        nodeWatch = std::move(nodeWatchMade);
    }
    lookSoon();  // on the queue: the tap may call into the camera system
}

void LoopbackBridge::State::lookSoon() {
    queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            LockGuard lock(self->mutex);
            self->look();
        }
    });
}

void LoopbackBridge::State::look() {
    if (stopped || fd >= 0) {
        return;
    }
    const std::vector<VideoNode> nodes = calls->nodes();
    const auto gone = [&](const std::string& p) {
        return std::none_of(nodes.begin(), nodes.end(),
                            [&](const VideoNode& n) { return n.path == p; });
    };
    std::erase_if(refused, gone);
    std::erase_if(saidStuck, gone);
    bool sawStuck = false;
    for (const VideoNode& node : nodes) {
        if ((!node.name.empty() && node.name != options.cardLabel) || refused.contains(node.path)) {
            continue;
        }
        const int opened = calls->open(node.path);
        if (opened < 0) {
            continue;
        }
        v4l2_capability cap{};
        if (calls->ioctl(opened, VIDIOC_QUERYCAP, &cap) != 0 || cardOf(cap) != options.cardLabel) {
            calls->close(opened);
            continue;
        }
        // Without the output capability it has a writer already (exclusive_caps); without
        // either, 0.12.7 left it so after a writer that used write() closed, until reloaded.
        if (!offersOutput(cap)) {
            calls->close(opened);
            if (offersCapture(cap)) {
                saidStuck.erase(node.path);
            } else {
                sawStuck = true;
                if (saidStuck.insert(node.path).second) {
                    log.error(
                        "The v4l2loopback device %{public}s (%{public}s) is there but "
                        "stuck: it offers neither output nor capture, as v4l2loopback "
                        "0.12.7 leaves a device after a write() writer; reloading the "
                        "module (modprobe -r v4l2loopback, then modprobe v4l2loopback "
                        "again) mends it",
                        node.path, options.cardLabel);
                }
            }
            continue;
        }
        saidStuck.erase(node.path);
        if (setUp(opened, node.path)) {
            break;
        }
        refused.insert(node.path);
    }
    if (fd >= 0) {
        if (timer) {
            timer->cancel();
            timer.reset();
        }
        saidMissing = false;
        return;
    }
    if (sawStuck) {
        saidMissing = true;  // the stuck device said what there is to say
    }
    if (!saidMissing) {
        log.info("No v4l2loopback device labelled %{public}s yet; bridging as soon as one appears",
                 options.cardLabel);
        saidMissing = true;
    }
    keepLooking();
}

void LoopbackBridge::State::keepLooking() {
    if (nodeWatch || timer || stopped) {
        return;  // udev's events say when to look
    }
    timer = dispatch::TimerSource::make(
        queue,
        {dispatch::deadlineAfter(queue->clock().now(), options.lookInterval), options.lookInterval,
         dispatch::Duration{0}, false},
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                LockGuard lock(self->mutex);
                self->look();
            }
        });
    timer->resume();
}

bool LoopbackBridge::State::setUp(int openFd, const std::string& nodePath) {
    fd = openFd;
    path = nodePath;
    const auto fail = [&](std::string_view what, int error) REQUIRES(mutex) {
        if (error != 0) {
            log.error("v4l2loopback %{public}s: %{public}s failed (%{public}s)", path, what,
                      reason(error));
        } else {
            log.error("v4l2loopback %{public}s: %{public}s failed", path, what);
        }
        tearDown();
        return false;
    };
    const auto w = static_cast<std::uint32_t>(options.width);
    const auto h = static_cast<std::uint32_t>(options.height);
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = w;
    format.fmt.pix.height = h;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = w * 2;
    format.fmt.pix.sizeimage = w * 2 * h;
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (const int r = calls->ioctl(fd, VIDIOC_S_FMT, &format); r != 0) {
        return fail("setting YUYV format", r);
    }
    // A device that still has readers keeps the format it had; it must be ours.
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || format.fmt.pix.width != w ||
        format.fmt.pix.height != h) {
        return fail("setting YUYV format", 0);
    }
    bytesPerLine = std::max(format.fmt.pix.bytesperline, w * 2);
    imageSize = bytesPerLine * h;

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, static_cast<std::uint32_t>(options.framesPerSecond)};
    if (const int r = calls->ioctl(fd, VIDIOC_S_PARM, &parm); r != 0) {
        return fail("setting the frame rate", r);
    }

    bool buffersRequested = false;
    v4l2_requestbuffers request{};
    request.count = kBridgeBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    request.memory = V4L2_MEMORY_MMAP;
    if (calls->ioctl(fd, VIDIOC_REQBUFS, &request) == 0 && request.count > 0) {
        buffersRequested = true;
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            void* address = nullptr;
            if (calls->ioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0 || buffer.length < imageSize ||
                !(address = calls->mmap(fd, buffer.length, buffer.m.offset))) {
                break;
            }
            mappings.push_back({static_cast<std::uint8_t*>(address), buffer.length});
        }
        if (mappings.size() != request.count) {
            // Mapped buffers are all or nothing: fall back to write().
            for (const Mapping& m : mappings) {
                calls->munmap(m.address, m.length);
            }
            mappings.clear();
        }
        nextBuffer = 0;
        buffersWithUs = mappings.size();
    }
    if (mappings.empty()) {
        if (buffersRequested) {
            v4l2_requestbuffers none{};
            none.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            none.memory = V4L2_MEMORY_MMAP;
            (void)calls->ioctl(fd, VIDIOC_REQBUFS, &none);
        }
        scratch.assign(imageSize, 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (const int r = calls->ioctl(fd, VIDIOC_STREAMON, &type); r != 0) {
        return fail("starting the output stream", r);
    }

    watch = tap->watch([weak = weak_from_this()](const ReceivedFrame& frame) {
        if (auto self = weak.lock()) {
            self->offer(frame.sampleBuffer);
        }
    });
    if (!watch) {
        return fail("watching the camera's output stream", 0);
    }
    if (mappings.empty()) {
        log.info("Bridging the camera to %{public}s (write)", path);
    } else {
        log.info("Bridging the camera to %{public}s (%ld mmap buffers)", path,
                 static_cast<long>(mappings.size()));
    }
    return true;
}

// Unmaps and closes, no more: what the kernel does for a killed daemon, which readers
// survive. In 0.12.7 REQBUFS(0) resets every shared buffer's flags, so a reader's DQBUF of
// a frame it had not taken yet fails (EINVAL) and the reader ends, which leaves the device
// without the capture capability; STREAMOFF does nothing there. Closing the recorded
// writer gives the output capability back all the same.
void LoopbackBridge::State::tearDown() {
    watch.reset();  // no frame is offered once this returns
    if (fd < 0) {
        return;
    }
    for (const Mapping& m : mappings) {
        calls->munmap(m.address, m.length);
    }
    mappings.clear();
    buffersWithUs = 0;
    scratch.clear();
    scratch.shrink_to_fit();
    calls->close(fd);
    fd = -1;
    path.clear();
}

void LoopbackBridge::State::lose(std::string_view what, int error) {
    const std::string lost = path;
    if (error == -ENODEV || error == -ENXIO) {
        log.info("The v4l2loopback device %{public}s went away; bridging again once it is back",
                 lost);
    } else {
        log.error("v4l2loopback %{public}s: %{public}s failed (%{public}s); looking again", lost,
                  what, reason(error));
        refused.insert(lost);  // until it goes and comes back
    }
    tearDown();
    saidMissing = true;  // said just now
    look();
}

void LoopbackBridge::State::offer(SampleBufferPtr frame) {
    {
        LockGuard lock(frameMutex);
        latest = std::move(frame);
        if (writeScheduled) {
            return;
        }
        writeScheduled = true;
    }
    queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->writeLatest();
        }
    });
}

void LoopbackBridge::State::writeLatest() {
    SampleBufferPtr frame;
    {
        LockGuard lock(frameMutex);
        frame = std::move(latest);
        latest = nullptr;
        writeScheduled = false;
    }
    LockGuard lock(mutex);
    if (stopped || fd < 0 || !frame || !frame->imageBuffer()) {
        return;
    }
    media::PixelBuffer& image = *frame->imageBuffer();
    if (image.width() != options.width || image.height() != options.height) {
        return;  // not the camera's format; the device keeps its last picture
    }
    if (writeFrame(image)) {
        written.fetch_add(1, std::memory_order_relaxed);
    }
}

bool LoopbackBridge::State::writeFrame(media::PixelBuffer& image) {
    const int w = options.width;
    const int h = options.height;
    const auto convert = [&](std::uint8_t* into) REQUIRES(mutex) {
        media::ScopedPixelLock lock(image, media::LockFlags::readOnly);
        if (!lock.base()) {
            return false;
        }
        // BGRA in memory is libyuv's "ARGB" (little-endian word order).
        libyuv::ARGBToYUY2(lock.base(), static_cast<int>(image.bytesPerRow()), into,
                           static_cast<int>(bytesPerLine), w, h);
        return true;
    };
    if (mappings.empty()) {
        if (!convert(scratch.data())) {
            return false;
        }
        const ssize_t n = calls->write(fd, scratch.data(), scratch.size());
        if (n < 0) {
            lose("writing a frame", static_cast<int>(n));
            return false;
        }
        return static_cast<std::size_t>(n) == scratch.size();
    }
    if (buffersWithUs == 0) {
        v4l2_buffer done{};
        done.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        done.memory = V4L2_MEMORY_MMAP;
        const int r = calls->ioctl(fd, VIDIOC_DQBUF, &done);
        if (r == -EAGAIN) {
            return false;  // every buffer is still with the driver: drop this frame
        }
        if (r != 0 || done.index >= mappings.size()) {
            lose("taking back a buffer", r != 0 ? r : -EINVAL);
            return false;
        }
        ++buffersWithUs;
    }
    const std::uint32_t index = nextBuffer;
    if (!convert(mappings[index].address)) {
        return false;  // still ours: filled next time
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    buffer.field = V4L2_FIELD_NONE;
    buffer.bytesused = imageSize;
    if (const int r = calls->ioctl(fd, VIDIOC_QBUF, &buffer); r != 0) {
        lose("queueing a frame", r);
        return false;
    }
    --buffersWithUs;
    nextBuffer = (index + 1) % static_cast<std::uint32_t>(mappings.size());
    return true;
}

LoopbackBridge::LoopbackBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<LoopbackBridge> LoopbackBridge::start(std::shared_ptr<OutputStreamTap> tap,
                                                      std::shared_ptr<VideoDeviceCalls> calls,
                                                      std::shared_ptr<dispatch::Queue> queue,
                                                      log::Logger log, BridgeOptions options) {
    auto state = std::make_shared<State>(std::move(tap), std::move(calls), std::move(queue),
                                         std::move(log), std::move(options));
    state->begin();
    return std::make_unique<LoopbackBridge>(std::move(state));
}

LoopbackBridge::~LoopbackBridge() {
    std::unique_ptr<NodeWatch> nodeWatch;
    {
        LockGuard lock(state_->mutex);
        state_->stopped = true;
        if (state_->timer) {
            state_->timer->cancel();
            state_->timer.reset();
        }
        state_->tearDown();
        nodeWatch = std::move(state_->nodeWatch);
    }
    // Outside the lock: the watch joins a thread that may be posting a look.
}

std::string LoopbackBridge::devicePath() const {
    LockGuard lock(state_->mutex);
    return state_->path;
}

std::size_t LoopbackBridge::framesWritten() const {
    return state_->written.load();
}

}  // namespace corvane::cmio::outputs::v4l2loopback
