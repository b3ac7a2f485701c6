#include "platform/capture/v4l2/v4l2_backend.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/capture/v4l2/fake_v4l2_io.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/dispatch/run_loop.h"
#include "tests/platform/capture/jpeg_test_image.h"
#include "tests/support/eventually.h"

namespace corvane::capture::v4l2 {
namespace {

using corvane::testing::eventually;
// Every wait on another thread ends by this deadline, failing the test instead of hanging it.
constexpr auto kDeadline = corvane::testing::kWaitDeadline;

constexpr std::array kAllTypes{DeviceType::builtInWideAngleCamera, DeviceType::external,
                               DeviceType::continuityCamera};

NodeInfo usbNode(std::string path, int index, std::string byId, std::string byPath) {
    NodeInfo n;
    n.devicePath = std::move(path);
    n.name = "HD Webcam";
    n.driver = "uvcvideo";
    n.index = index;
    n.byId = std::move(byId);
    n.byPath = std::move(byPath);
    n.usbVendorID = "046d";
    n.usbProductID = "085e";
    return n;
}

FakeCamera webcam(std::string path = "/dev/video0") {
    FakeCamera c;
    c.node =
        usbNode(std::move(path), 0, "usb-Logi_HD_Webcam_ABC123", "pci-0000:00:14.0-usb-0:1:1.0");
    c.card = "HD Webcam C920";
    c.modes = {{V4L2_PIX_FMT_YUYV, 64, 48, {{1, 30}}}, {V4L2_PIX_FMT_YUYV, 1920, 1080, {{1, 5}}}};
    return c;
}

FakeCamera metadataNode(std::string path) {
    FakeCamera c = webcam(std::move(path));
    c.node.index = 1;
    c.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    return c;
}

TEST(V4l2UniqueIDTest, ComesFromByIdDataAndSurvivesReplugging) {
    const NodeInfo first =
        usbNode("/dev/video0", 0, "usb-Logi_HD_Webcam_ABC123", "pci-0000:00:14.0-usb-0:1:1.0");
    // Plugged again, into another port, after another camera took video0.
    const NodeInfo again =
        usbNode("/dev/video4", 0, "usb-Logi_HD_Webcam_ABC123", "pci-0000:00:14.0-usb-0:3:1.0");
    EXPECT_EQ(uniqueIDFor(first), "v4l2:usb-Logi_HD_Webcam_ABC123-video-index0");
    EXPECT_EQ(uniqueIDFor(again), uniqueIDFor(first));

    // Two identical cameras without a serial number: told apart by their ports.
    const NodeInfo noSerialA = usbNode("/dev/video0", 0, "", "pci-0000:00:14.0-usb-0:1:1.0");
    const NodeInfo noSerialB = usbNode("/dev/video2", 0, "", "pci-0000:00:14.0-usb-0:2:1.0");
    EXPECT_EQ(uniqueIDFor(noSerialA), "v4l2:pci-0000:00:14.0-usb-0:1:1.0-video-index0");
    EXPECT_NE(uniqueIDFor(noSerialA), uniqueIDFor(noSerialB));

    EXPECT_EQ(modelIDFor("uvcvideo", first), "uvcvideo 046d:085e");
    NodeInfo platform;
    platform.byPath = "platform-vivid.0";
    EXPECT_EQ(modelIDFor("vivid", platform), "vivid");
}

class V4l2BackendTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    std::shared_ptr<V4l2Backend> backend = V4l2Backend::create(io);
};

TEST_F(V4l2BackendTest, ListsOnlyCaptureNodesInUniqueIDOrder) {
    FakeCamera second = webcam("/dev/video0");
    second.node.byId = "usb-Zeta_Cam_999";
    second.card = "Zeta Cam";
    io->addCamera(second);
    io->addCamera(metadataNode("/dev/video1"));
    FakeCamera loopback;
    loopback.node.devicePath = "/dev/video10";
    loopback.node.byPath = "platform-v4l2loopback-000";
    loopback.driver = "v4l2 loopback";
    loopback.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;  // no writer yet
    io->addCamera(loopback);
    io->addCamera(webcam("/dev/video2"));

    const auto devices = backend->discoverDevices(kAllTypes, MediaType::video);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->uniqueID(), "v4l2:usb-Logi_HD_Webcam_ABC123-video-index0");
    EXPECT_EQ(devices[0]->localizedName(), "HD Webcam C920");
    EXPECT_EQ(devices[0]->modelID(), "uvcvideo 046d:085e");
    EXPECT_EQ(devices[0]->deviceType(), DeviceType::external);
    EXPECT_EQ(devices[1]->localizedName(), "Zeta Cam");
    EXPECT_EQ(io->state("/dev/video2").openCount, 0) << "discovery closes what it opened";

    const auto zeta = backend->deviceWithUniqueID("v4l2:usb-Zeta_Cam_999-video-index0");
    ASSERT_TRUE(zeta);
    EXPECT_EQ(zeta->localizedName(), "Zeta Cam");
    EXPECT_EQ(backend->deviceWithUniqueID("v4l2:nothing"), nullptr);
    EXPECT_TRUE(backend->discoverDevices(kAllTypes, MediaType::audio).empty());
}

TEST_F(V4l2BackendTest, RefusedNodesMeanDeniedAndAreStillListed) {
    FakeCamera cam = webcam();
    cam.openError = EACCES;
    io->addCamera(cam);
    FakeCamera meta = metadataNode("/dev/video1");
    meta.openError = EACCES;
    io->addCamera(meta);

    EXPECT_EQ(backend->authorizationStatus(MediaType::video), AuthorizationStatus::denied);
    std::optional<bool> granted;
    backend->requestAccess(MediaType::video, [&](bool g) { granted = g; });
    EXPECT_EQ(granted, false);

    const auto devices = backend->discoverDevices(kAllTypes, MediaType::video);
    ASSERT_EQ(devices.size(), 1u) << "the capture node, not the metadata node";
    EXPECT_EQ(devices[0]->localizedName(), "HD Webcam");
    EXPECT_EQ(devices[0]->modelID(), "uvcvideo 046d:085e");
    auto made = backend->makeDeviceInput(devices[0]);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(made));
    EXPECT_EQ(std::get<CaptureError>(made).localizedDescription,
              "Access to the camera was denied.");

    // The user is given access (a new group, a new ACL): granted from then on.
    io->setOpenError("/dev/video0", 0);
    EXPECT_EQ(backend->authorizationStatus(MediaType::video), AuthorizationStatus::authorized);
}

TEST_F(V4l2BackendTest, InputFailuresCarryTheirReason) {
    io->addCamera(webcam());
    FakeCamera h264 = webcam("/dev/video2");
    h264.node.byId = "usb-H264_Only_1";
    h264.modes = {{V4L2_PIX_FMT_H264, 1920, 1080, {{1, 30}}}};
    io->addCamera(h264);
    const auto webcamDevice =
        backend->deviceWithUniqueID("v4l2:usb-Logi_HD_Webcam_ABC123-video-index0");
    const auto h264Device = backend->deviceWithUniqueID("v4l2:usb-H264_Only_1-video-index0");
    ASSERT_TRUE(webcamDevice && h264Device);
    const std::vector<DevicePtr> devices{webcamDevice, h264Device};

    io->setOpenError("/dev/video0", EBUSY);
    auto busy = backend->makeDeviceInput(devices[0]);
    EXPECT_EQ(std::get<CaptureError>(busy).localizedDescription,
              "The camera is in use by another application.");
    auto foreign = backend->makeDeviceInput(devices[1]);
    EXPECT_EQ(std::get<CaptureError>(foreign).localizedDescription,
              "The camera offers no picture format that can be converted.");
    EXPECT_EQ(io->state("/dev/video2").openCount, 0);
    io->unplug("/dev/video0");
    auto gone = backend->makeDeviceInput(devices[0]);
    EXPECT_EQ(std::get<CaptureError>(gone).localizedDescription, "The camera is not connected.");
}

TEST_F(V4l2BackendTest, HotplugNamesTheCameraThatCameAndWent) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    std::vector<std::pair<DeviceChange::Kind, std::string>> changes;
    auto token = backend->observeDevices(loop.makeQueue("main"), [&](const DeviceChange& c) {
        changes.emplace_back(c.kind, c.uniqueID);
    });
    io->addCamera(webcam());
    io->addCamera(metadataNode("/dev/video1"));  // not a camera of ours: no notification
    io->unplug("/dev/video0");
    loop.runUntilIdle();
    const std::string id = "v4l2:usb-Logi_HD_Webcam_ABC123-video-index0";
    EXPECT_EQ(changes,
              (std::vector<std::pair<DeviceChange::Kind, std::string>>{
                  {DeviceChange::Kind::connected, id}, {DeviceChange::Kind::disconnected, id}}));
}

// Frames through a real capture thread and a real video queue; the test waits on conditions.
class V4l2StreamTest : public V4l2BackendTest {
  protected:
    void SetUp() override {
        io->addCamera(webcam());
        output->setSampleBufferDelegate(
            [this](const std::shared_ptr<const media::SampleBuffer>& s) {
                auto& pb = *s->imageBuffer();
                media::ScopedPixelLock lock(pb, media::LockFlags::readOnly);
                std::lock_guard guard(m);
                sizes.emplace_back(pb.width(), pb.height());
                firstPixel.assign(lock.base(), lock.base() + 4);
                cv.notify_all();
            },
            video);
        session = backend->makeSession();
        auto made =
            backend->makeDeviceInput(backend->discoverDevices(kAllTypes, MediaType::video).at(0));
        ASSERT_TRUE(std::holds_alternative<DeviceInputPtr>(made));
        session->addInput(std::get<DeviceInputPtr>(made));
        session->addOutput(output);
    }

    // Until `n` frames have reached the delegate and the output is free again. The delegate
    // wakes the test before it returns, and the output takes no frame until it has: a frame
    // pushed in between would be dropped as late.
    [[nodiscard]] bool waitForFrames(std::size_t n) {
        {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, kDeadline, [&] { return sizes.size() >= n; })) {
                return false;
            }
        }
        return eventually([&] { return output->deliveredCount() >= n; });
    }

    std::shared_ptr<dispatch::Queue> video =
        std::make_shared<dispatch::SerialQueue>("video", dispatch::QualityOfService::userInitiated);
    VideoDataOutputPtr output = std::make_shared<VideoDataOutput>();
    std::shared_ptr<CaptureSession> session;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::uint8_t> firstPixel;
};

TEST_F(V4l2StreamTest, StreamsTheChosenFormatWithTwoBuffersAndConvertsFrames) {
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    const auto state = io->state("/dev/video0");
    EXPECT_TRUE(state.streaming);
    EXPECT_EQ(state.fourcc, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(state.width, 64u);
    EXPECT_EQ(state.height, 48u);
    EXPECT_EQ(state.interval, (FrameInterval{1, 30}));
    EXPECT_EQ(state.buffersRequested, kStreamBuffers);

    std::vector<std::uint8_t> white;
    for (int i = 0; i < 64 * 48 / 2; ++i) {
        white.insert(white.end(), {235, 128, 235, 128});
    }
    ASSERT_TRUE(io->pushFrame("/dev/video0", white));
    ASSERT_TRUE(waitForFrames(1));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(sizes[0], std::make_pair(64, 48));
        EXPECT_GE(firstPixel[0], 250);
        EXPECT_EQ(firstPixel[3], 255);
    }
    ASSERT_TRUE(io->waitUntilQueued("/dev/video0", 2));  // the buffer went back to the driver
    ASSERT_TRUE(io->pushFrame("/dev/video0", testing::makeYuyv(64, 48)));
    ASSERT_TRUE(waitForFrames(2));

    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    const auto after = io->state("/dev/video0");
    EXPECT_FALSE(after.streaming);
    EXPECT_EQ(after.mapped, 0u);
    EXPECT_EQ(after.buffersRequested, 0u);
}

TEST_F(V4l2StreamTest, UnpluggedMidStreamTheStreamEndsAndEverythingIsReleased) {
    session->startRunning();
    ASSERT_TRUE(io->pushFrame("/dev/video0", testing::makeYuyv(64, 48)));
    ASSERT_TRUE(waitForFrames(1));

    io->unplug("/dev/video0");
    // The capture thread sees the node fail and ends the stream by itself.
    ASSERT_TRUE(eventually([&] { return !session->isRunning(); }));
    session->stopRunning();
    session->beginConfiguration();
    session->removeInput(session->inputs().at(0));
    session->commitConfiguration();
    const auto after = io->state("/dev/video0");
    EXPECT_EQ(after.mapped, 0u);
    EXPECT_EQ(after.openCount, 0);

    // Plugged in again: the same camera streams again in the same session.
    io->addCamera(webcam("/dev/video3"));
    auto device = backend->deviceWithUniqueID("v4l2:usb-Logi_HD_Webcam_ABC123-video-index0");
    ASSERT_NE(device, nullptr);
    session->addInput(std::get<DeviceInputPtr>(backend->makeDeviceInput(device)));
    session->startRunning();
    ASSERT_TRUE(io->waitUntilQueued("/dev/video3", 2));
    ASSERT_TRUE(io->pushFrame("/dev/video3", testing::makeYuyv(64, 48)));
    ASSERT_TRUE(waitForFrames(2));
    session->stopRunning();
}

// Unplugged while streaming, without udev (nothing announces it) and with udev (its event
// and the failed stream both tell): the node is closed at once, before anyone stops the
// session, and the camera's disconnection is reported exactly once.
class V4l2UnplugTest : public V4l2StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(V4l2UnplugTest, AFailedStreamClosesTheNodeAndIsReportedAsOneDisconnection) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    std::vector<std::pair<DeviceChange::Kind, std::string>> changes;
    auto token = backend->observeDevices(loop.makeQueue("main"), [&](const DeviceChange& c) {
        changes.emplace_back(c.kind, c.uniqueID);
    });
    session->startRunning();
    ASSERT_TRUE(io->pushFrame("/dev/video0", testing::makeYuyv(64, 48)));
    ASSERT_TRUE(waitForFrames(1));

    io->unplug("/dev/video0", /*announce=*/GetParam());
    ASSERT_TRUE(eventually([&] { return !session->isRunning(); }));
    const auto state = io->state("/dev/video0");
    EXPECT_EQ(state.openCount, 0) << "a camera that is gone holds nothing open";
    EXPECT_EQ(state.mapped, 0u);
    loop.runUntilIdle();
    const std::string id = "v4l2:usb-Logi_HD_Webcam_ABC123-video-index0";
    EXPECT_EQ(changes, (std::vector<std::pair<DeviceChange::Kind, std::string>>{
                           {DeviceChange::Kind::disconnected, id}}));

    // The controller's later stop finds nothing left to release.
    session->stopRunning();
    session->beginConfiguration();
    session->removeInput(session->inputs().at(0));
    session->commitConfiguration();
    EXPECT_EQ(io->state("/dev/video0").openCount, 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutUdev, V4l2UnplugTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "udev" : "noUdev";
                         });

// Where udev does not run, /dev itself says when capture nodes come and go.
TEST(V4l2DirectoryWatchTest, ReportsVideoNodesAppearingAndVanishing) {
    char pattern[] = "/tmp/corvane-dev-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<NodeEvent::Kind, std::string>> events;
    auto watch = watchDeviceDirectory(dir, [&](const NodeEvent& e) {
        std::lock_guard lock(m);
        events.emplace_back(e.kind, e.devicePath);
        cv.notify_all();
    });
    ASSERT_NE(watch, nullptr);
    for (const char* other : {"media0", "videoX", "v4l-subdev0"}) {
        std::ofstream(dir + "/" + other).put('\0');
    }
    std::ofstream(dir + "/video12").put('\0');
    std::filesystem::remove(dir + "/video12");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return events.size() >= 2; }));
        EXPECT_EQ(events, (std::vector<std::pair<NodeEvent::Kind, std::string>>{
                              {NodeEvent::Kind::added, dir + "/video12"},
                              {NodeEvent::Kind::removed, dir + "/video12"}}));
    }
    watch.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(V4l2StreamTest, FramesWaitingTogetherCollapseIntoTheNewest) {
    session->startRunning();
    std::vector<std::uint8_t> white, black;
    for (int i = 0; i < 64 * 48 / 2; ++i) {
        white.insert(white.end(), {235, 128, 235, 128});
        black.insert(black.end(), {16, 128, 16, 128});
    }
    // Both driver buffers are full when the capture thread looks: only the newer is used.
    ASSERT_EQ(io->pushFrames("/dev/video0", {white, black}), 2u);
    ASSERT_TRUE(waitForFrames(1));
    ASSERT_TRUE(io->waitUntilQueued("/dev/video0", 2));
    session->stopRunning();
    std::lock_guard lock(m);
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_LE(firstPixel[0], 5) << "the newer, black frame";
}

}  // namespace
}  // namespace corvane::capture::v4l2
