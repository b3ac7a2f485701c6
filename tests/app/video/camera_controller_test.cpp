#include "app/video/camera_controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/capture/fallback_backend.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/dispatch/run_loop.h"

namespace corvane {
namespace {

using capture::AuthorizationStatus;
using capture::DeviceType;
using capture::SyntheticDeviceSpec;
using namespace std::chrono_literals;

SyntheticDeviceSpec cameraA() {
    return {"usb:a", "Camera A", "Model A", DeviceType::external, 640, 480, 30};
}
SyntheticDeviceSpec cameraB() {
    return {"usb:b", "Camera B", "Model B", DeviceType::builtInWideAngleCamera, 320, 240, 30};
}

class CameraControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = capture::SyntheticBackend::create(loop, {cameraA(), cameraB()});
        controller = CameraController::create(backend, loop, sink);
        controller->setOnFrame([this](const std::shared_ptr<media::PixelBuffer>& pb) {
            frames.push_back({pb->width(), pb->height()});
        });
    }

    std::vector<std::string> errors() const { return sink->messages(log::Level::error); }
    std::vector<std::string> infos() const { return sink->messages(log::Level::info); }
    std::size_t inputCount() const { return controller->session()->inputs().size(); }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
    std::shared_ptr<capture::SyntheticBackend> backend;
    std::shared_ptr<CameraController> controller;
    std::vector<std::pair<int, int>> frames;
};

TEST_F(CameraControllerTest, StartAttachesRunsAndLogs) {
    controller->start("usb:a");
    EXPECT_EQ(controller->session()->isRunning(), false) << "start only queues the work";
    loop.runUntilIdle();

    EXPECT_TRUE(controller->session()->isRunning());
    EXPECT_EQ(controller->currentDeviceID(), "usb:a");
    EXPECT_EQ(controller->session()->sessionPreset(), capture::SessionPreset::high);
    const auto records = sink->records();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].subsystem, kAppBundleIdentifier);
    EXPECT_EQ(records[0].category, "Camera");
    EXPECT_EQ(records[0].message, "session started=true device=Camera A inputs=1 outputs=1");

    loop.advance(1s);
    EXPECT_GE(frames.size(), 30u);
    EXPECT_EQ(frames.front(), std::make_pair(640, 480));
}

TEST_F(CameraControllerTest, StartingTheAttachedRunningDeviceAgainDoesNothing) {
    controller->start("usb:a");
    loop.runUntilIdle();
    sink->clear();

    controller->start("usb:a");
    loop.runUntilIdle();

    EXPECT_EQ(backend->inputsCreated(), 1);
    EXPECT_TRUE(sink->messages().empty());
    EXPECT_TRUE(controller->session()->isRunning());
}

TEST_F(CameraControllerTest, StartingTheSameDeviceAfterStopRunsItAgain) {
    controller->start("usb:a");
    controller->stop();
    loop.runUntilIdle();
    EXPECT_FALSE(controller->session()->isRunning());
    EXPECT_EQ(inputCount(), 0u);
    EXPECT_EQ(controller->currentDeviceID(), std::nullopt);
    const std::size_t framesWhileStopped = frames.size();
    loop.advance(1s);
    EXPECT_EQ(frames.size(), framesWhileStopped);

    controller->start("usb:a");
    loop.runUntilIdle();
    EXPECT_EQ(backend->inputsCreated(), 2);
    EXPECT_TRUE(controller->session()->isRunning());
    loop.advance(1s);
    EXPECT_GT(frames.size(), framesWhileStopped + 20);
    // The output was added once and stays.
    EXPECT_EQ(controller->session()->outputs().size(), 1u);
}

TEST_F(CameraControllerTest, UnknownIdLeavesTheRunningCameraDelivering) {
    controller->start("usb:a");
    loop.runUntilIdle();
    sink->clear();

    controller->start("usb:nothing");
    loop.runUntilIdle();
    EXPECT_EQ(errors(), std::vector<std::string>{"No capture device with id usb:nothing"});
    EXPECT_EQ(controller->currentDeviceID(), "usb:a");

    const std::size_t before = frames.size();
    loop.advance(1s);
    EXPECT_GE(frames.size(), before + 29);
}

TEST_F(CameraControllerTest, StopWhileNotRunningStillDetachesTheInput) {
    controller->start("usb:a");
    loop.runUntilIdle();
    // Unplugging ends the stream: the session stops running with the input still attached.
    ASSERT_TRUE(backend->unplug("usb:a"));
    ASSERT_FALSE(controller->session()->isRunning());
    ASSERT_EQ(inputCount(), 1u);

    controller->stop();
    loop.runUntilIdle();
    EXPECT_EQ(inputCount(), 0u);
    EXPECT_EQ(controller->currentDeviceID(), std::nullopt);
}

TEST_F(CameraControllerTest, TwoQuickStartsRunInOrderAndTheSecondStaysAttached) {
    controller->start("usb:a");
    controller->start("usb:b");
    loop.runUntilIdle();

    EXPECT_EQ(infos()[0], "session started=true device=Camera A inputs=1 outputs=1");
    EXPECT_EQ(infos()[1], "session started=true device=Camera B inputs=1 outputs=1");
    EXPECT_EQ(controller->currentDeviceID(), "usb:b");
    ASSERT_EQ(inputCount(), 1u);
    EXPECT_EQ(controller->session()->inputs()[0]->device()->uniqueID(), "usb:b");

    frames.clear();
    loop.advance(500ms);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        EXPECT_EQ(f, std::make_pair(320, 240));
    }
}

TEST_F(CameraControllerTest, FirstFrameIsLoggedOnceAcrossStopAndStart) {
    controller->start("usb:a");
    loop.advance(200ms);
    controller->stop();
    loop.runUntilIdle();
    controller->start("usb:b");
    loop.advance(200ms);

    EXPECT_EQ(sink->count("first frame 640x480"), 1u);
    EXPECT_EQ(sink->count("first frame 320x240"), 0u);
}

TEST_F(CameraControllerTest, FailedInputCreationLeavesNothingAttachedAndForgetsTheID) {
    controller->start("usb:a");
    loop.runUntilIdle();
    backend->failInputCreation("usb:a", "The device is busy.");
    controller->stop();
    controller->start("usb:a");
    loop.runUntilIdle();
    EXPECT_EQ(errors(), std::vector<std::string>{"Cannot open Camera A: The device is busy."});
    EXPECT_EQ(inputCount(), 0u);
    EXPECT_EQ(controller->currentDeviceID(), std::nullopt);

    // Switching to a camera that cannot be opened keeps the session running without input.
    backend->clearInputFailure("usb:a");
    controller->start("usb:a");
    loop.runUntilIdle();
    backend->failInputCreation("usb:b", "No bandwidth.");
    controller->start("usb:b");
    loop.runUntilIdle();
    EXPECT_TRUE(controller->session()->isRunning());
    EXPECT_EQ(inputCount(), 0u);
    EXPECT_EQ(controller->currentDeviceID(), std::nullopt);

    // The previous camera can be attached again while the session runs.
    controller->start("usb:a");
    loop.runUntilIdle();
    ASSERT_EQ(inputCount(), 1u);
    EXPECT_EQ(controller->currentDeviceID(), "usb:a");
    frames.clear();
    loop.advance(200ms);
    EXPECT_FALSE(frames.empty());
}

TEST_F(CameraControllerTest, RefusedInputStillStartsTheSession) {
    backend->setRefusesInputs(true);
    controller->start("usb:a");
    loop.runUntilIdle();
    EXPECT_EQ(infos(),
              std::vector<std::string>{"session started=true device=Camera A inputs=0 outputs=1"});
    EXPECT_EQ(controller->currentDeviceID(), "usb:a");
    EXPECT_TRUE(errors().empty());
}

TEST_F(CameraControllerTest, RefusedOutputRunsWithoutFrames) {
    backend->setRefusesOutputs(true);
    controller->start("usb:a");
    loop.advance(1s);
    EXPECT_EQ(infos(),
              std::vector<std::string>{"session started=true device=Camera A inputs=1 outputs=0"});
    EXPECT_TRUE(frames.empty());
}

TEST_F(CameraControllerTest, QueuedWorkDoesNothingOnceTheControllerIsGone) {
    controller->start("usb:a");
    controller.reset();
    loop.runUntilIdle();
    EXPECT_EQ(backend->inputsCreated(), 0);
    EXPECT_TRUE(sink->messages().empty());
}

TEST_F(CameraControllerTest, SampleBufferWithoutImageIsDroppedSilently) {
    auto empty = std::make_shared<media::SampleBuffer>(
        nullptr, true, media::VideoFormatDescription{}, media::SampleTiming{});
    controller->captureOutput(empty);
    controller->captureOutput(nullptr);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(sink->messages().empty());
}

TEST_F(CameraControllerTest, OutputAsksForBgraAndDropsLateFrames) {
    EXPECT_EQ(controller->output()->videoPixelFormat(), media::kPixelFormat32BGRA);
    EXPECT_TRUE(controller->output()->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(controller->sessionQueue()->label(), "app.corvane.Ostrel.session");
    EXPECT_EQ(controller->videoQueue()->label(), "app.corvane.Ostrel.video");
}

// A queue whose jobs wait until the test lets them go: a video queue whose frame callback
// is still busy.
class HeldQueue final : public dispatch::Queue {
  public:
    HeldQueue(std::shared_ptr<dispatch::Queue> inner) : inner_(std::move(inner)) {}
    std::string_view label() const override { return inner_->label(); }
    const dispatch::Clock& clock() const override { return inner_->clock(); }
    void async(dispatch::Job job) override { held_.push_back(std::move(job)); }
    void at(std::uint64_t, dispatch::Job job) override { held_.push_back(std::move(job)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    std::size_t heldCount() const { return held_.size(); }
    void releaseAll() {
        while (!held_.empty()) {
            auto job = std::move(held_.front());
            held_.pop_front();
            job();
        }
    }

  private:
    std::shared_ptr<dispatch::Queue> inner_;
    std::deque<dispatch::Job> held_;
};

class HoldingVideoQueue final : public dispatch::QueueFactory {
  public:
    explicit HoldingVideoQueue(dispatch::ManualRunLoop& loop) : loop_(loop) {}
    std::shared_ptr<dispatch::Queue> makeSerialQueue(std::string label,
                                                     dispatch::QualityOfService qos) override {
        auto queue = loop_.makeSerialQueue(label, qos);
        if (label == queueLabel("video")) {
            video = std::make_shared<HeldQueue>(queue);
            return video;
        }
        return queue;
    }
    std::shared_ptr<HeldQueue> video;

  private:
    dispatch::ManualRunLoop& loop_;
};

TEST_F(CameraControllerTest, SlowFrameCallbackHasAtMostOneFrameInFlight) {
    HoldingVideoQueue queues(loop);
    auto slow = CameraController::create(backend, queues, sink);
    int delivered = 0;
    slow->setOnFrame([&](const std::shared_ptr<media::PixelBuffer>&) { ++delivered; });
    slow->start("usb:a");
    loop.advance(1s);  // about 30 frames while the first is still being handled

    EXPECT_EQ(queues.video->heldCount(), 1u);
    queues.video->releaseAll();
    EXPECT_EQ(delivered, 1);

    // Once the callback returned, the next frame goes through.
    loop.advance(40ms);
    EXPECT_EQ(queues.video->heldCount(), 1u);
    queues.video->releaseAll();
    EXPECT_EQ(delivered, 2);
}

// Real queues and real time, as in the programs; the test waits on conditions only.
TEST(CameraControllerThreadsTest, StartSwitchAndStopOnRealQueues) {
    dispatch::SerialQueueFactory queues;
    auto backend = capture::SyntheticBackend::create(queues, {cameraA(), cameraB()});
    auto sink = std::make_shared<log::MemorySink>();
    auto controller = CameraController::create(backend, queues, sink);
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> widths;
    bool inCallback = false;
    bool overlapped = false;
    controller->setOnFrame([&](const std::shared_ptr<media::PixelBuffer>& pb) {
        {
            std::lock_guard lock(m);
            overlapped = overlapped || inCallback;
            inCallback = true;
        }
        EXPECT_TRUE(controller->videoQueue()->isCurrent());
        std::lock_guard lock(m);
        inCallback = false;
        widths.push_back(pb->width());
        cv.notify_all();
    });
    auto waitFor = [&](int width) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !widths.empty() && widths.back() == width; });
    };

    controller->start("usb:a");
    waitFor(640);
    controller->start("usb:b");
    waitFor(320);
    controller->stop();
    std::promise<void> stopped;
    controller->sessionQueue()->async([&] { stopped.set_value(); });
    stopped.get_future().wait();
    // No frame is made after stop; one already queued for the callback runs before this.
    std::promise<void> drained;
    controller->videoQueue()->async([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(controller->session()->isRunning());
    EXPECT_EQ(controller->currentDeviceID(), std::nullopt);
    std::lock_guard lock(m);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(sink->count("first frame 640x480"), 1u);
}

// No real camera: the test pattern is offered and runs; a camera plugged in takes over.
TEST(FallbackBackendTest, OffersTheFallbackUntilTheMachineHasACamera) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto real = capture::SyntheticBackend::create(loop);
    auto pattern = capture::SyntheticBackend::create(loop, {capture::defaultSyntheticDevice()});
    auto backend = std::make_shared<capture::FallbackBackend>(real, pattern);
    auto sink = std::make_shared<log::MemorySink>();
    auto controller = CameraController::create(backend, loop, sink);
    std::vector<int> widths;
    controller->setOnFrame(
        [&](const std::shared_ptr<media::PixelBuffer>& pb) { widths.push_back(pb->width()); });

    auto cameras = CameraController::discoverCameras(*backend);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->uniqueID(), capture::defaultSyntheticDevice().uniqueID);
    controller->start(cameras[0]->uniqueID());
    loop.advance(100ms);
    ASSERT_FALSE(widths.empty());
    EXPECT_EQ(widths.back(), capture::defaultSyntheticDevice().width);

    real->plug(cameraA());
    cameras = CameraController::discoverCameras(*backend);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->uniqueID(), "usb:a");
    controller->start("usb:a");
    loop.runUntilIdle();
    widths.clear();
    loop.advance(200ms);
    ASSERT_FALSE(widths.empty());
    for (int w : widths) {
        EXPECT_EQ(w, 640);
    }
    EXPECT_EQ(controller->session()->inputs().size(), 1u);

    // The camera goes away mid-stream: its stream ends, and the pattern is offered again.
    real->unplug("usb:a");
    EXPECT_FALSE(controller->session()->isRunning());
    EXPECT_EQ(CameraController::discoverCameras(*backend).size(), 1u);
    controller->stop();
    controller->start(capture::defaultSyntheticDevice().uniqueID);
    loop.runUntilIdle();
    EXPECT_TRUE(controller->session()->isRunning());
    EXPECT_TRUE(sink->messages(log::Level::error).empty());
}

// While the daemon runs, its loopback node (named by its card label) and its PipeWire node
// (by its model) are among the machine's devices: no camera, and no reason to hide the
// pattern.
TEST(FallbackBackendTest, TheVirtualCamerasOwnDevicesAreNoCameraOfTheMachine) {
    const std::vector<SyntheticDeviceSpec> ownDevices{
        {"v4l2:/dev/video10", "Corvane", "v4l2loopback", DeviceType::external, 640, 480, 30},
        {"pipewire:42", "Corvane (PipeWire)", "Corvane Camera Extension", DeviceType::external, 640,
         480, 30}};
    for (const auto& own : ownDevices) {
        SCOPED_TRACE(own.uniqueID);
        dispatch::ManualClock clock;
        dispatch::ManualRunLoop loop(clock);
        auto real = capture::SyntheticBackend::create(loop, {own});
        auto pattern = capture::SyntheticBackend::create(loop, {capture::defaultSyntheticDevice()});
        capture::FallbackBackend backend(real, pattern, &CameraController::isVirtualCamera);
        const std::array types{DeviceType::external};
        auto listed = backend.discoverDevices(types, capture::MediaType::video);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->uniqueID(), capture::defaultSyntheticDevice().uniqueID);

        real->plug(cameraA());
        listed = backend.discoverDevices(types, capture::MediaType::video);
        ASSERT_EQ(listed.size(), 1u) << "the real camera only";
        EXPECT_EQ(listed[0]->uniqueID(), "usb:a");
    }
}

TEST(CameraDiscoveryTest, LeavesOutOnlyTheVirtualCameraByExactNameOrModel) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    struct Case {
        std::string name;
        std::string model;
        bool listed;
    };
    const std::vector<Case> cases{
        {"Corvane", "Some Model", false},
        {"Some Camera", "Corvane Camera Extension", false},
        {"Corvane", "Corvane Camera Extension", false},
        {"Corvane HD", "Some Model", true},
        {"corvane", "Some Model", true},
        {"CORVANE", "Some Model", true},
        {"Some Camera", "corvane camera extension", true},
        {"Some Camera", "Corvane Camera Extension 2", true},
        {"Some Camera", "Corvane", true},
    };
    std::vector<SyntheticDeviceSpec> specs;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "id" + std::to_string(i);
        specs.push_back({id, cases[i].name, cases[i].model, DeviceType::external, 64, 48, 30});
        if (cases[i].listed) {
            expected.push_back(id);
        }
    }
    auto backend = capture::SyntheticBackend::create(loop, specs);

    std::vector<std::string> listed;
    for (const auto& d : CameraController::discoverCameras(*backend)) {
        listed.push_back(d->uniqueID());
    }
    EXPECT_EQ(listed, expected);
}

TEST(CameraDiscoveryTest, ListsEveryDeviceTypeInTheBackendsOrder) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto backend = capture::SyntheticBackend::create(
        loop, {{"z", "Z", "m", DeviceType::continuityCamera, 64, 48, 30},
               {"a", "A", "m", DeviceType::external, 64, 48, 30},
               {"m", "M", "m", DeviceType::builtInWideAngleCamera, 64, 48, 30}});
    std::vector<std::string> listed;
    for (const auto& d : CameraController::discoverCameras(*backend)) {
        listed.push_back(d->uniqueID());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"z", "a", "m"}));

    auto empty = capture::SyntheticBackend::create(loop);
    EXPECT_TRUE(CameraController::discoverCameras(*empty).empty());
}

TEST(CameraAccessTest, PromptsOnlyWhileUndetermined) {
    struct Case {
        AuthorizationStatus status;
        bool answer;
        bool expected;
        int prompts;
    };
    const std::vector<Case> cases{
        {AuthorizationStatus::authorized, false, true, 0},
        {AuthorizationStatus::denied, true, false, 0},
        {AuthorizationStatus::restricted, true, false, 0},
        {AuthorizationStatus::notDetermined, true, true, 1},
        {AuthorizationStatus::notDetermined, false, false, 1},
    };
    for (const auto& c : cases) {
        dispatch::ManualClock clock;
        dispatch::ManualRunLoop loop(clock);
        auto backend = capture::SyntheticBackend::create(loop);
        backend->setAuthorizationStatus(c.status);
        backend->setPromptAnswer(c.answer);

        std::optional<bool> granted;
        CameraController::requestAccess(*backend, [&](bool g) { granted = g; });
        loop.runUntilIdle();
        EXPECT_EQ(granted, c.expected);
        EXPECT_EQ(backend->promptCount(), c.prompts);

        // The answer is remembered: asking again never prompts.
        std::optional<bool> again;
        CameraController::requestAccess(*backend, [&](bool g) { again = g; });
        loop.runUntilIdle();
        EXPECT_EQ(again, c.expected);
        EXPECT_EQ(backend->promptCount(), c.prompts);
    }
}

}  // namespace
}  // namespace corvane
