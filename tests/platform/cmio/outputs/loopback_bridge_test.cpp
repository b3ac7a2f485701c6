// The v4l2loopback bridge against the fake devices, on a manual run loop: every look, every
// frame written and every timer tick happens when the test says.

#include "platform/cmio/outputs/v4l2loopback/loopback_bridge.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "platform/cmio/outputs/v4l2loopback/fake_video_devices.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane::cmio::outputs::v4l2loopback {
namespace {

using Strings = std::vector<std::string>;

// The output stream, driven by hand.
class FakeTap final : public OutputStreamTap {
  public:
    class FakeWatch final : public Watch {
      public:
        explicit FakeWatch(FakeTap& tap) : tap_(tap) {}
        ~FakeWatch() override {
            --tap_.watching;
            tap_.handler = nullptr;
        }

      private:
        FakeTap& tap_;
    };
    std::unique_ptr<Watch> watch(FrameHandler h) override {
        if (refuse) {
            return nullptr;
        }
        ++watching;
        handler = std::move(h);
        return std::make_unique<FakeWatch>(*this);
    }
    void deliver(const SampleBufferPtr& sample) {
        if (handler) {
            handler(ReceivedFrame{sample, 1, 0});
        }
    }

    bool refuse = false;
    int watching = 0;
    FrameHandler handler;
};

SampleBufferPtr solidFrame(int w, int h, std::uint8_t grey) {
    auto buffer = media::PixelBuffer::create(w, h);
    {
        media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = lock.base() + y * buffer->bytesPerRow() + x * 4;
                p[0] = p[1] = p[2] = grey, p[3] = 255;
            }
        }
    }
    return media::SampleBuffer::createForImageBuffer(
        buffer, true, media::VideoFormatDescription::forImageBuffer(*buffer), {});
}

constexpr auto kLook = std::chrono::milliseconds(500);
const FakeVideoDevices::NodeSpec kLoopback{"Corvane"};

class LoopbackBridgeTest : public ::testing::Test {
  protected:
    // Starts a bridge and lets it take its first look.
    std::unique_ptr<LoopbackBridge> start() {
        auto bridge = LoopbackBridge::start(
            tap, devices, queue, log::Logger(sink, "test", "Bridge"), {"Corvane", 8, 2, 30, kLook});
        loop.runUntilIdle();
        return bridge;
    }
    // Offers one frame and lets the bridge's queue write it.
    void feed(std::uint8_t grey) {
        tap->deliver(solidFrame(8, 2, grey));
        loop.runUntilIdle();
    }
    Strings messages() const { return sink->messages(); }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<dispatch::Queue> queue = loop.makeQueue("loopback");
    std::shared_ptr<FakeVideoDevices> devices = std::make_shared<FakeVideoDevices>();
    std::shared_ptr<FakeTap> tap = std::make_shared<FakeTap>();
    std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
};

TEST_F(LoopbackBridgeTest, StreamsThroughTheOutputQueueAndStopsTheStreamOnTheWayOut) {
    devices->add("/dev/video0", {"Integrated Camera", false});
    devices->add("/dev/video7", kLoopback);
    auto bridge = start();
    EXPECT_EQ(bridge->devicePath(), "/dev/video7");
    EXPECT_TRUE(devices->callsOn("/dev/video0").empty()) << "a camera is not even opened";
    EXPECT_EQ(devices->callsOn("/dev/video7"),
              (Strings{"open", "QUERYCAP", "S_FMT", "S_PARM", "REQBUFS 4", "QUERYBUF 0", "mmap 0",
                       "QUERYBUF 1", "mmap 1", "STREAMON"}));
    auto state = devices->state("/dev/video7");
    EXPECT_EQ(state.pixelFormat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(state.width, 8u);
    EXPECT_EQ(state.height, 2u);
    EXPECT_EQ(state.fps, 30u);
    EXPECT_TRUE(state.showsCapture) << "readers can open it as soon as the bridge streams";
    EXPECT_FALSE(state.showsOutput);
    EXPECT_EQ(tap->watching, 1);
    EXPECT_EQ(messages(), Strings{"Bridging the camera to /dev/video7 (2 mmap buffers)"});

    // Each frame fills a buffer and queues it, the buffers in turn; once both went to the
    // driver, one is taken back before the next.
    devices->clearCalls();
    for (std::uint8_t grey : {255, 0, 255}) {
        feed(grey);
        const auto yuyv = devices->state("/dev/video7").lastFrame;
        ASSERT_EQ(yuyv.size(), 8u * 2 * 2);
        EXPECT_NEAR(yuyv[0], grey ? 235 : 16, 1) << "studio-range luma";
        EXPECT_NEAR(yuyv[1], 128, 1);
    }
    EXPECT_EQ(devices->callsOn("/dev/video7"), (Strings{"QBUF 0", "QBUF 1", "DQBUF", "QBUF 0"}));
    EXPECT_EQ(bridge->framesWritten(), 3u);

    tap->deliver(solidFrame(4, 4, 9));  // not the camera's size: dropped
    loop.runUntilIdle();
    EXPECT_EQ(bridge->framesWritten(), 3u);

    devices->clearCalls();
    bridge.reset();
    EXPECT_EQ(devices->callsOn("/dev/video7"), (Strings{"munmap", "munmap", "close"}));
    state = devices->state("/dev/video7");
    EXPECT_TRUE(state.showsOutput) << "the next writer finds the device";
    EXPECT_EQ(state.openCount, 0);
    EXPECT_EQ(state.mapped, 0u);
    EXPECT_EQ(tap->watching, 0);
}

TEST_F(LoopbackBridgeTest, OnlyTheNewestFrameWaitsForTheQueue) {
    devices->add("/dev/video7", kLoopback);
    auto bridge = start();
    tap->deliver(solidFrame(8, 2, 255));
    tap->deliver(solidFrame(8, 2, 0));
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(bridge->framesWritten(), 1u);
    const auto yuyv = devices->state("/dev/video7").lastFrame;
    ASSERT_FALSE(yuyv.empty());
    EXPECT_NEAR(yuyv[0], 16, 1);
}

TEST_F(LoopbackBridgeTest, WithoutMappedBuffersFramesAreWrittenAfterStreamOn) {
    FakeVideoDevices::NodeSpec spec = kLoopback;
    spec.offersMmap = false;
    spec.writeNeedsStream = true;  // as newer modules are
    devices->add("/dev/video3", spec);
    auto bridge = start();
    EXPECT_EQ(devices->callsOn("/dev/video3"),
              (Strings{"open", "QUERYCAP", "S_FMT", "S_PARM", "REQBUFS 4", "STREAMON"}));
    EXPECT_EQ(messages(), Strings{"Bridging the camera to /dev/video3 (write)"});
    feed(255);
    EXPECT_EQ(bridge->framesWritten(), 1u);
    const auto yuyv = devices->state("/dev/video3").lastFrame;
    ASSERT_FALSE(yuyv.empty());
    EXPECT_NEAR(yuyv[0], 235, 1);
    bridge.reset();
    EXPECT_TRUE(devices->state("/dev/video3").showsOutput);
}

// The device outlives the daemon however it ends: stopped cleanly or killed (the kernel
// closes the descriptors; only a writer recorded at STREAMON gives the output back).
TEST_F(LoopbackBridgeTest, EveryRestartFindsTheDeviceAgainAlsoAfterAKill) {
    devices->add("/dev/video7", kLoopback);
    for (const bool killed : {false, true, true, false}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        auto bridge = start();
        ASSERT_EQ(bridge->devicePath(), "/dev/video7");
        feed(255);
        ASSERT_EQ(bridge->framesWritten(), 1u);
        if (killed) {
            devices->endProcess();
        }
        bridge.reset();
        const auto state = devices->state("/dev/video7");
        EXPECT_TRUE(state.showsOutput);
        EXPECT_FALSE(state.showsCapture);
        EXPECT_EQ(state.openCount, 0);
    }
    EXPECT_TRUE(sink->messages(log::Level::error).empty());
}

// A program reading the device (a call in a browser) as 0.12.7 serves it.
struct Reader {
    Reader(FakeVideoDevices& d, const std::string& path) : devices(d), fd(d.open(path)) {}
    ~Reader() { devices.close(fd); }
    // The next frame's sequence number, or -errno (EAGAIN: none new); the buffer is given
    // back at once unless `hold`.
    long take(bool hold = false) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (const int r = devices.ioctl(fd, VIDIOC_DQBUF, &b); r != 0) {
            return r;
        }
        held = b;
        if (!hold) {
            giveBack();
        }
        return b.sequence;
    }
    void giveBack() { (void)devices.ioctl(fd, VIDIOC_QBUF, &held); }
    FakeVideoDevices& devices;
    int fd;
    v4l2_buffer held{};
};

// However the daemon ends, a reader holding the device keeps a device that captures, reads
// the frame it had not taken yet, and gets the next daemon's frames on the descriptor it has.
TEST_F(LoopbackBridgeTest, AReaderKeepsStreamingAcrossStopsAndKillsOfTheDaemon) {
    devices->add("/dev/video7", kLoopback);
    auto bridge = start();
    Reader reader(*devices, "/dev/video7");
    long frames = 0;
    for (const bool killed : {false, true, false, false, true, false}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        feed(255);  // the reader is a frame behind when the daemon ends
        if (killed) {
            devices->endProcess({reader.fd});
        }
        bridge.reset();
        auto state = devices->state("/dev/video7");
        EXPECT_TRUE(state.showsCapture) << "the reader's device still captures";
        EXPECT_TRUE(state.showsOutput) << "the next daemon can write";
        EXPECT_EQ(reader.take(), frames) << "the last frame is still there";
        EXPECT_EQ(reader.take(), -EAGAIN) << "no frame, and no error";
        ++frames;

        bridge = start();
        ASSERT_EQ(bridge->devicePath(), "/dev/video7");
        feed(0);
        EXPECT_EQ(reader.take(), frames) << "the new daemon's frame";
        ++frames;
    }
    EXPECT_TRUE(sink->messages(log::Level::error).empty());
}

// Every frame reaches a reader once, and never goes into the buffer the reader was given
// last (0.12.7's DQBUF answers that one).
TEST_F(LoopbackBridgeTest, BuffersAreFilledInTurnNeverTheOneAReaderHolds) {
    devices->add("/dev/video7", kLoopback);
    auto bridge = start();
    Reader reader(*devices, "/dev/video7");
    devices->clearCalls();
    Strings queued;
    for (long frame = 0; frame < 8; ++frame) {
        // The reader still copies the frame before when the next one is written.
        feed(frame % 2 ? 255 : 0);
        if (frame > 0) {
            reader.giveBack();
        }
        EXPECT_EQ(reader.take(/*hold=*/true), frame);
        queued.push_back("QBUF " + std::to_string(frame % 2));
    }
    EXPECT_EQ(devices->state("/dev/video7").writesIntoHeldBuffers, 0u);
    Strings qbufs;
    for (const std::string& call : devices->callsOn("/dev/video7")) {
        if (call.starts_with("QBUF")) {
            qbufs.push_back(call);
        }
    }
    EXPECT_EQ(qbufs, queued);
    EXPECT_EQ(bridge->framesWritten(), 8u);
}

TEST_F(LoopbackBridgeTest, ADeviceMadeLaterIsBridgedWithinOneLook) {
    devices->add("/dev/video0", {"Integrated Camera", false});
    auto bridge = start();
    EXPECT_EQ(bridge->devicePath(), "");
    EXPECT_EQ(tap->watching, 0) << "nobody to feed: the stream is not watched";
    loop.advance(kLook * 3);
    EXPECT_EQ(messages(),
              Strings{"No v4l2loopback device labelled Corvane yet; bridging as soon as one "
                      "appears"});

    loop.advance(kLook / 5);
    devices->add("/dev/video10", kLoopback);
    loop.advance(kLook);
    EXPECT_EQ(bridge->devicePath(), "/dev/video10");
    EXPECT_EQ(tap->watching, 1);
    EXPECT_FALSE(loop.nextDeadline().has_value()) << "no looking while bridging";
    feed(255);
    EXPECT_EQ(bridge->framesWritten(), 1u);
}

// Removed while bridged (a newer module, or v4l2loopback-ctl) and made again: found again,
// by a look where no udev runs, by udev's event where it does.
TEST_F(LoopbackBridgeTest, ADeviceRemovedAndMadeAgainIsBridgedAgain) {
    for (const bool udev : {false, true}) {
        SCOPED_TRACE(udev ? "udev" : "no udev");
        devices = std::make_shared<FakeVideoDevices>();
        devices->setUdevRuns(udev);
        sink->clear();
        devices->add("/dev/video10", kLoopback);
        auto bridge = start();
        ASSERT_EQ(bridge->devicePath(), "/dev/video10");

        devices->remove("/dev/video10");
        feed(255);  // the queued frame fails with ENODEV
        EXPECT_EQ(bridge->devicePath(), "");
        EXPECT_EQ(tap->watching, 0);
        EXPECT_EQ(messages(), (Strings{"Bridging the camera to /dev/video10 (2 mmap buffers)",
                                       "The v4l2loopback device /dev/video10 went away; bridging "
                                       "again once it is back"}));
        EXPECT_EQ(loop.nextDeadline().has_value(), !udev) << "a timer only without udev";

        devices->add("/dev/video10", kLoopback);
        if (udev) {
            loop.runUntilIdle();
        } else {
            loop.advance(kLook);
        }
        EXPECT_EQ(bridge->devicePath(), "/dev/video10");
        feed(0);
        EXPECT_EQ(bridge->framesWritten(), 1u) << "the frame that met the removal is lost";
        EXPECT_EQ(devices->state("/dev/video10").framesWritten, 1u);
        EXPECT_TRUE(sink->messages(log::Level::error).empty());
    }
}

TEST_F(LoopbackBridgeTest, ADeviceAnotherWriterHoldsIsTakenOnceItIsFree) {
    devices->add("/dev/video10", kLoopback);
    const int other = devices->open("/dev/video10");
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ASSERT_EQ(devices->ioctl(other, VIDIOC_STREAMON, &type), 0);
    auto bridge = start();
    EXPECT_EQ(bridge->devicePath(), "");
    devices->close(other);
    loop.advance(kLook);
    EXPECT_EQ(bridge->devicePath(), "/dev/video10");
}

// A write() writer that closed leaves 0.12.7's device with neither capability, for good.
TEST_F(LoopbackBridgeTest, AStuckDeviceIsSaidOnceWithWhatMendsIt) {
    devices->add("/dev/video10", kLoopback);
    const int writer = devices->open("/dev/video10");
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = 8;
    format.fmt.pix.height = 2;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(devices->ioctl(writer, VIDIOC_S_FMT, &format), 0);
    const std::vector<std::uint8_t> frame(8 * 2 * 2);
    ASSERT_EQ(devices->write(writer, frame.data(), frame.size()), 32);
    devices->close(writer);
    ASSERT_FALSE(devices->state("/dev/video10").showsOutput);
    ASSERT_FALSE(devices->state("/dev/video10").showsCapture);

    auto bridge = start();
    loop.advance(kLook * 4);
    EXPECT_EQ(bridge->devicePath(), "");
    EXPECT_EQ(messages(),
              Strings{"The v4l2loopback device /dev/video10 (Corvane) is there but stuck: it "
                      "offers neither output nor capture, as v4l2loopback 0.12.7 leaves a device "
                      "after a write() writer; reloading the module (modprobe -r v4l2loopback, "
                      "then modprobe v4l2loopback again) mends it"});
    EXPECT_EQ(devices->state("/dev/video10").openCount, 0);

    // The module reloaded: the node goes and comes back as new.
    devices->remove("/dev/video10");
    loop.advance(kLook);
    devices->add("/dev/video10", kLoopback);
    loop.advance(kLook);
    EXPECT_EQ(bridge->devicePath(), "/dev/video10");
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(LoopbackBridgeTest, ADeviceThatRefusesToStreamIsClosedWithOneError) {
    FakeVideoDevices::NodeSpec busy = kLoopback;
    busy.streamOnError = EBUSY;
    devices->add("/dev/video10", busy);
    auto bridge = start();
    loop.advance(kLook * 4);
    EXPECT_EQ(bridge->devicePath(), "");
    EXPECT_EQ(sink->messages(log::Level::error),
              Strings{"v4l2loopback /dev/video10: starting the output stream failed (Device or "
                      "resource busy)"});
    const auto state = devices->state("/dev/video10");
    EXPECT_EQ(state.openCount, 0);
    EXPECT_EQ(state.mapped, 0u);
    EXPECT_EQ(tap->watching, 0);
    feed(255);
    EXPECT_EQ(bridge->framesWritten(), 0u);
}

// Where sysfs names no node, only the card label that QUERYCAP gives tells ours from another
// program's loopback device.
TEST_F(LoopbackBridgeTest, WithoutSysfsNamesTheCardLabelPicksOurs) {
    FakeVideoDevices::NodeSpec other{"OBS Virtual Camera"};
    other.namedInSysfs = false;
    FakeVideoDevices::NodeSpec ours = kLoopback;
    ours.namedInSysfs = false;
    devices->add("/dev/video1", other);
    devices->add("/dev/video2", ours);
    auto bridge = start();
    EXPECT_EQ(bridge->devicePath(), "/dev/video2");
    EXPECT_EQ(devices->callsOn("/dev/video1"), (Strings{"open", "QUERYCAP", "close"}));
    EXPECT_EQ(devices->state("/dev/video1").pixelFormat, 0u) << "no format set on theirs";
    feed(255);
    EXPECT_EQ(devices->state("/dev/video2").framesWritten, 1u);
    EXPECT_EQ(devices->state("/dev/video1").framesWritten, 0u);
}

TEST_F(LoopbackBridgeTest, AFailedSetUpIsReportedOnceAndTriedAgainWhenTheNodeReturns) {
    devices->add("/dev/video10", kLoopback);
    tap->refuse = true;
    auto bridge = start();
    loop.advance(kLook * 4);
    EXPECT_EQ(sink->messages(log::Level::error),
              Strings{"v4l2loopback /dev/video10: watching the camera's output stream failed"});
    auto state = devices->state("/dev/video10");
    EXPECT_EQ(state.openCount, 0);
    EXPECT_TRUE(state.showsOutput) << "streamed off and closed again";

    tap->refuse = false;
    devices->remove("/dev/video10");
    loop.advance(kLook);
    devices->add("/dev/video10", kLoopback);
    loop.advance(kLook);
    EXPECT_EQ(bridge->devicePath(), "/dev/video10");
}

}  // namespace
}  // namespace corvane::cmio::outputs::v4l2loopback
