#include "platform/cmio/socket/v4l2_bridge.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstring>
#include <map>

#include "support.h"

namespace corvane::cmio::socket {
namespace {

// Stands in for /dev/video*: devices by path with a card label, recording what is set.
class FakeVideoDevices final : public VideoDeviceCalls {
  public:
    struct Device {
        std::string card;
        bool output = true;
        int fd = -1;
        std::uint32_t pixelFormat = 0, width = 0, height = 0, fpsDenominator = 0;
        std::mutex mutex;
        std::condition_variable written;
        std::vector<std::vector<std::uint8_t>> frames;
    };
    std::map<std::string, std::unique_ptr<Device>> devices;
    std::set<int> open_;

    Device& add(const std::string& path, std::string card, bool output = true) {
        auto d = std::make_unique<Device>();
        d->card = std::move(card);
        d->output = output;
        return *(devices[path] = std::move(d));
    }
    Device* byFd(int fd) {
        for (auto& [p, d] : devices) {
            if (d->fd == fd) {
                return d.get();
            }
        }
        return nullptr;
    }
    std::vector<std::string> candidates() override {
        std::vector<std::string> out;
        for (auto& [p, d] : devices) {
            out.push_back(p);
        }
        return out;
    }
    int open(const std::string& path) override {
        auto it = devices.find(path);
        if (it == devices.end()) {
            return -1;
        }
        it->second->fd = nextFd_++;
        open_.insert(it->second->fd);
        return it->second->fd;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        Device* d = byFd(fd);
        if (!d) {
            return -1;
        }
        if (request == VIDIOC_QUERYCAP) {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memcpy(cap->card, d->card.c_str(),
                        std::min(d->card.size(), sizeof(cap->card) - 1));
            cap->capabilities =
                V4L2_CAP_DEVICE_CAPS | (d->output ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE);
            cap->device_caps = d->output ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE;
            return 0;
        }
        if (request == VIDIOC_S_FMT) {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                return -1;
            }
            d->pixelFormat = f->fmt.pix.pixelformat;
            d->width = f->fmt.pix.width;
            d->height = f->fmt.pix.height;
            return 0;
        }
        if (request == VIDIOC_S_PARM) {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            d->fpsDenominator =
                p->parm.output.timeperframe.denominator / p->parm.output.timeperframe.numerator;
            return 0;
        }
        return -1;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        Device* d = byFd(fd);
        {
            std::lock_guard lock(d->mutex);
            auto* p = static_cast<const std::uint8_t*>(data);
            d->frames.emplace_back(p, p + size);
        }
        d->written.notify_all();
        return static_cast<ssize_t>(size);
    }
    void close(int fd) override { open_.erase(fd); }

  private:
    int nextFd_ = 100;
};

// A camera system with one device whose output stream the test drives by hand.
class FakeCameraClient final : public CameraSystemClient {
  public:
    Status setAllowScreenCaptureDevices(bool) override { return kStatusOK; }
    std::vector<ObjectID> devices() override { return {2, 3}; }
    std::optional<std::string> deviceName(ObjectID d) override {
        return d == 2 ? "Other" : d == 3 ? std::optional<std::string>("Corvane") : std::nullopt;
    }
    std::optional<std::string> deviceModel(ObjectID) override { return std::nullopt; }
    std::vector<ObjectID> deviceStreams(ObjectID d) override {
        return d == 3 ? std::vector<ObjectID>{4, 5} : std::vector<ObjectID>{};
    }
    std::optional<std::string> streamName(ObjectID) override { return std::nullopt; }
    std::optional<StreamProperties> streamProperties(ObjectID, const PropertySet&) override {
        return {};
    }
    Status copyBufferQueue(ObjectID, std::shared_ptr<BufferQueue>&) override {
        return kStatusIllegalOperation;
    }
    Status setFrameHandler(ObjectID stream, FrameHandler h) override {
        std::lock_guard lock(mutex);
        handlerStream = stream;
        handler = std::move(h);
        return kStatusOK;
    }
    Status setScheduledOutputHandler(ObjectID,
                                     std::function<void(const ScheduledOutput&)>) override {
        return kStatusOK;
    }
    Status startStream(ObjectID d, ObjectID s) override {
        started.emplace_back(d, s);
        return kStatusOK;
    }
    Status stopStream(ObjectID d, ObjectID s) override {
        stopped.emplace_back(d, s);
        return kStatusOK;
    }
    void deliver(const SampleBufferPtr& sample) {
        FrameHandler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        h(ReceivedFrame{sample, 1, 0});
    }

    std::mutex mutex;
    ObjectID handlerStream = 0;
    FrameHandler handler;
    std::vector<std::pair<ObjectID, ObjectID>> started, stopped;
};

SampleBufferPtr solidFrame(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    auto buffer = media::PixelBuffer::create(w, h);
    {
        media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = lock.base() + y * buffer->bytesPerRow() + x * 4;
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
        }
    }
    return media::SampleBuffer::createForImageBuffer(
        buffer, true, media::VideoFormatDescription::forImageBuffer(*buffer), {});
}

struct BridgeTest : ::testing::Test {
    std::shared_ptr<FakeVideoDevices> devices = std::make_shared<FakeVideoDevices>();
    std::shared_ptr<FakeCameraClient> camera = std::make_shared<FakeCameraClient>();
    std::shared_ptr<cmio::testing::WaitableSink> sink =
        std::make_shared<cmio::testing::WaitableSink>();
    log::Logger log{sink, "test", "Bridge"};
};

TEST_F(BridgeTest, NoLoopbackDeviceGivesOneInfoLineAndNoBridge) {
    devices->add("/dev/video0", "Integrated Camera", false);
    devices->add("/dev/video1", "corvane");  // the label must match exactly
    EXPECT_EQ(LoopbackBridge::start(camera, devices, log), nullptr);
    EXPECT_EQ(sink->messages(),
              std::vector<std::string>{"No v4l2loopback device labelled Corvane; not bridging"});
    EXPECT_TRUE(devices->open_.empty()) << "every device looked at is closed again";
    EXPECT_TRUE(camera->started.empty());
}

TEST_F(BridgeTest, WritesTheOutputStreamAsYuyvAndCountsAsOneViewer) {
    devices->add("/dev/video0", "Integrated Camera", false);
    auto& loop = devices->add("/dev/video7", "Corvane");
    auto bridge = LoopbackBridge::start(camera, devices, log, {"Corvane", "Corvane", 8, 2, 30});
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->devicePath(), "/dev/video7");
    EXPECT_EQ(loop.pixelFormat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(loop.width, 8u);
    EXPECT_EQ(loop.height, 2u);
    EXPECT_EQ(loop.fpsDenominator, 30u);
    EXPECT_EQ(camera->started, (std::vector<std::pair<ObjectID, ObjectID>>{{3, 4}}));
    EXPECT_EQ(camera->handlerStream, 4u);

    camera->deliver(solidFrame(8, 2, 255, 255, 255));  // white
    {
        std::unique_lock lock(loop.mutex);
        ASSERT_TRUE(loop.written.wait_for(lock, cmio::testing::kPatience,
                                          [&] { return !loop.frames.empty(); }));
        const auto& yuyv = loop.frames.front();
        ASSERT_EQ(yuyv.size(), 8u * 2 * 2);
        // Studio-range white: Y 235, U and V neutral.
        EXPECT_NEAR(yuyv[0], 235, 1);
        EXPECT_NEAR(yuyv[1], 128, 1);
        EXPECT_NEAR(yuyv[3], 128, 1);
    }
    bridge.reset();
    EXPECT_EQ(camera->stopped, (std::vector<std::pair<ObjectID, ObjectID>>{{3, 4}}));
    EXPECT_TRUE(devices->open_.empty());
}

}  // namespace
}  // namespace corvane::cmio::socket
