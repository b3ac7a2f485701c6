// The V4L2 backend and CameraController against real kernel drivers: vivid (a capture
// device) and v4l2loopback without a writer (an output-only node that must not be listed).
// Runs inside the VM rig (VM_RIG=1), which has no udev; skips elsewhere.

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/video/camera_controller.h"
#include "platform/capture/v4l2/format_choice.h"
#include "platform/capture/v4l2/v4l2_backend.h"
#include "platform/dispatch/run_loop.h"

namespace corvane {
namespace {

using namespace capture;

class VividTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VM_RIG") == nullptr) {
            GTEST_SKIP() << "needs the VM rig's vivid camera";
        }
    }
    std::shared_ptr<v4l2::V4l2Backend> backend =
        v4l2::V4l2Backend::create(v4l2::makeSystemV4l2Io());
};

TEST_F(VividTest, ListsVividWithAStableIDAndNotTheOutputOnlyLoopback) {
    const auto cameras = CameraController::discoverCameras(*backend);
    ASSERT_EQ(cameras.size(), 1u);
    const auto& vivid = *cameras[0];
    std::printf("camera: id=%s name=%s model=%s\n", vivid.uniqueID().c_str(),
                vivid.localizedName().c_str(), vivid.modelID().c_str());
    EXPECT_EQ(vivid.localizedName(), "vivid");
    EXPECT_EQ(vivid.modelID(), "vivid");
    EXPECT_EQ(vivid.uniqueID().rfind("v4l2:", 0), 0u);
    EXPECT_EQ(vivid.uniqueID().find("/dev/"), std::string::npos);
    EXPECT_EQ(CameraController::discoverCameras(*backend)[0]->uniqueID(), vivid.uniqueID());
    EXPECT_EQ(backend->authorizationStatus(MediaType::video), AuthorizationStatus::authorized);
}

TEST_F(VividTest, HighPresetPicksTheLargestVividModeAt30Fps) {
    auto io = v4l2::makeSystemV4l2Io();
    const char* path = std::getenv("VM_RIG_VIVID");
    const int fd = io->open(path ? path : "/dev/video0");
    ASSERT_GE(fd, 0);
    const auto modes = v4l2::enumerateModes(*io, fd);
    io->close(fd);
    ASSERT_FALSE(modes.empty());
    const auto chosen = v4l2::chooseHighFormat(modes);
    ASSERT_TRUE(chosen.has_value());
    const std::uint32_t f = chosen->fourcc;
    std::printf("%zu modes; chosen %c%c%c%c %ux%u at %u/%u s\n", modes.size(), char(f),
                char(f >> 8), char(f >> 16), char(f >> 24), chosen->width, chosen->height,
                chosen->interval.numerator, chosen->interval.denominator);
    EXPECT_TRUE(chosen->interval.atLeast30Fps());
    // No larger mode within 1080p reaches 30 fps.
    for (const auto& m : modes) {
        if (m.width <= 1920 && m.height <= 1080 &&
            std::uint64_t{m.width} * m.height > std::uint64_t{chosen->width} * chosen->height) {
            for (const auto& i : m.intervals) {
                EXPECT_FALSE(i.atLeast30Fps()) << m.width << "x" << m.height;
            }
        }
    }
}

TEST_F(VividTest, ControllerDeliversBgraFramesStopsAndStartsAgain) {
    auto sink = std::make_shared<log::MemorySink>();
    dispatch::SerialQueueFactory queues;
    auto controller = CameraController::create(backend, queues, sink);
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    int width = 0, height = 0;
    bool opaque = true, nonBlack = false;
    controller->setOnFrame([&](const std::shared_ptr<media::PixelBuffer>& pb) {
        media::ScopedPixelLock lock(*pb, media::LockFlags::readOnly);
        bool anyColour = false;
        bool allOpaque = true;
        for (int x = 0; x < pb->width(); ++x) {
            const std::uint8_t* p = lock.base() +
                                    pb->bytesPerRow() * static_cast<std::size_t>(pb->height() / 2) +
                                    4 * x;
            anyColour = anyColour || p[0] > 40 || p[1] > 40 || p[2] > 40;
            allOpaque = allOpaque && p[3] == 255;
        }
        std::lock_guard lock2(m);
        ++frames;
        width = pb->width();
        height = pb->height();
        opaque = opaque && allOpaque;
        nonBlack = nonBlack || anyColour;
        cv.notify_all();
    });
    const std::string id = CameraController::discoverCameras(*backend).at(0)->uniqueID();

    controller->start(id);
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return frames >= 10; });
        std::printf("frames %dx%d\n", width, height);
        EXPECT_LE(width, 1920);
        EXPECT_LE(height, 1080);
        EXPECT_GE(width, 320);
        EXPECT_TRUE(opaque);
        EXPECT_TRUE(nonBlack);
    }
    controller->stop();
    controller->start(id);
    {
        std::unique_lock lock(m);
        const int before = frames;
        cv.wait(lock, [&] { return frames >= before + 5; });
    }
    controller->stop();
    // Wait for the session queue to finish the stop.
    std::promise<void> drained;
    controller->sessionQueue()->async([&] { drained.set_value(); });
    drained.get_future().wait();
    std::promise<void> lastFrame;
    controller->videoQueue()->async([&] { lastFrame.set_value(); });
    lastFrame.get_future().wait();
    EXPECT_FALSE(controller->session()->isRunning());
    for (const auto& line : sink->messages()) {
        std::printf("log: %s\n", line.c_str());
    }
    EXPECT_EQ(sink->count("first frame " + std::to_string(width) + "x" + std::to_string(height)),
              1u);
    EXPECT_TRUE(sink->messages(log::Level::error).empty());
}

// Unbinding vivid from its driver while it streams is the VM's unplugging, binding it again
// the plugging back in; no udev runs to tell anyone.
TEST_F(VividTest, UnpluggedWithoutUdevTheNodeIsClosedReportedAndTheCameraComesBack) {
    const std::string driver = "/sys/bus/platform/drivers/vivid";
    ASSERT_TRUE(std::filesystem::exists(driver + "/vivid.0"));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<DeviceChange::Kind, std::string>> changes;
    int frames = 0;
    auto main =
        std::make_shared<dispatch::SerialQueue>("main", dispatch::QualityOfService::standard);
    auto token = backend->observeDevices(main, [&](const DeviceChange& c) {
        std::lock_guard lock(m);
        changes.emplace_back(c.kind, c.uniqueID);
        cv.notify_all();
    });
    auto output = std::make_shared<VideoDataOutput>();
    auto video =
        std::make_shared<dispatch::SerialQueue>("video", dispatch::QualityOfService::standard);
    output->setSampleBufferDelegate(
        [&](const std::shared_ptr<const media::SampleBuffer>&) {
            std::lock_guard lock(m);
            ++frames;
            cv.notify_all();
        },
        video);
    const auto camera = CameraController::discoverCameras(*backend).at(0);
    const std::string id = camera->uniqueID();
    auto session = backend->makeSession();
    session->addInput(std::get<DeviceInputPtr>(backend->makeDeviceInput(camera)));
    session->addOutput(output);
    session->startRunning();
    const auto waitFor = [&](auto condition) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), condition);
    };
    ASSERT_TRUE(waitFor([&] { return frames >= 3; }));

    std::ofstream(driver + "/unbind") << "vivid.0" << std::flush;
    ASSERT_TRUE(waitFor([&] { return !changes.empty(); })) << "no disconnection reported";
    for (int i = 0; i < 600 && session->isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the capture thread's poll
    }
    EXPECT_FALSE(session->isRunning());
    // No descriptor of ours still names a video node (a closed node leaves no link).
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        EXPECT_EQ(target.rfind("/dev/video", 0), std::string::npos) << target;
    }

    std::ofstream(driver + "/bind") << "vivid.0" << std::flush;
    ASSERT_TRUE(waitFor([&] { return changes.size() >= 2; })) << "the camera's return was not seen";
    {
        std::lock_guard lock(m);
        EXPECT_EQ(changes, (std::vector<std::pair<DeviceChange::Kind, std::string>>{
                               {DeviceChange::Kind::disconnected, id},
                               {DeviceChange::Kind::connected, id}}));
    }
    // It streams again under its old ID.
    session->stopRunning();
    session->removeInput(session->inputs().at(0));
    const auto back = backend->deviceWithUniqueID(id);
    ASSERT_NE(back, nullptr);
    session->addInput(std::get<DeviceInputPtr>(backend->makeDeviceInput(back)));
    int before = 0;
    {
        std::lock_guard lock(m);
        before = frames;
    }
    session->startRunning();
    EXPECT_TRUE(waitFor([&] { return frames >= before + 3; }));
    session->stopRunning();
}

}  // namespace
}  // namespace corvane
