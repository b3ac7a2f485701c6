#include "platform/capture/synthetic/synthetic_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/capture/synthetic/test_pattern.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane::capture {
namespace {

using namespace std::chrono_literals;
constexpr std::array kAllTypes{DeviceType::builtInWideAngleCamera, DeviceType::external,
                               DeviceType::continuityCamera};

class SyntheticBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = SyntheticBackend::create(
            loop, {{"cam", "Cam", "M", DeviceType::external, 160, 120, 10}});
        output = std::make_shared<VideoDataOutput>();
        output->setSampleBufferDelegate(
            [this](const std::shared_ptr<const media::SampleBuffer>& s) {
                // Keeping every frame would exhaust the backend's small pool.
                if (samples.size() < 2) {
                    samples.push_back(s);
                }
                ++frameCount;
            },
            loop.makeQueue("video"));
        session = backend->makeSession();
    }

    void attach(const std::string& id) {
        auto made = backend->makeDeviceInput(backend->deviceWithUniqueID(id));
        ASSERT_TRUE(std::holds_alternative<DeviceInputPtr>(made));
        session->beginConfiguration();
        session->addInput(std::get<DeviceInputPtr>(made));
        session->addOutput(output);
        session->commitConfiguration();
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<SyntheticBackend> backend;
    VideoDataOutputPtr output;
    std::shared_ptr<CaptureSession> session;
    std::vector<std::shared_ptr<const media::SampleBuffer>> samples;
    std::size_t frameCount = 0;
};

TEST_F(SyntheticBackendTest, RunningSessionDeliversTimedChangingFramesAtTheDeviceRate) {
    attach("cam");
    session->startRunning();
    loop.advance(1s);
    // Ticks at 0, 100, ..., 1000 ms.
    ASSERT_EQ(frameCount, 11u);
    const auto& first = *samples.front();
    EXPECT_EQ(first.imageBuffer()->width(), 160);
    EXPECT_EQ(first.imageBuffer()->height(), 120);
    EXPECT_EQ(first.formatDescription().mediaSubtype, media::kPixelFormat32BGRA);
    EXPECT_EQ(first.timing().duration, media::MediaTime::make(100'000'000, 1'000'000'000));
    EXPECT_EQ(nanoseconds(samples[1]->timing().presentationTimeStamp) -
                  nanoseconds(samples[0]->timing().presentationTimeStamp),
              100'000'000u);

    auto bytes = [](const media::SampleBuffer& s) {
        auto& pb = *s.imageBuffer();
        media::ScopedPixelLock lock(pb, media::LockFlags::readOnly);
        return std::vector<std::uint8_t>(lock.base(), lock.base() + pb.dataSize());
    };
    EXPECT_NE(bytes(*samples[0]), bytes(*samples[1])) << "the pattern moves";

    session->stopRunning();
    const std::size_t count = frameCount;
    loop.advance(1s);
    EXPECT_EQ(frameCount, count);
}

TEST_F(SyntheticBackendTest, UnplugEndsTheStreamAndNotifiesObservers) {
    auto notifications = loop.makeQueue("main");
    std::vector<std::pair<DeviceChange::Kind, std::string>> changes;
    auto token = backend->observeDevices(
        notifications, [&](const DeviceChange& c) { changes.emplace_back(c.kind, c.uniqueID); });
    attach("cam");
    session->startRunning();
    loop.advance(200ms);

    ASSERT_TRUE(backend->unplug("cam"));
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(backend->deviceWithUniqueID("cam"), nullptr);
    EXPECT_TRUE(std::holds_alternative<CaptureError>(
        backend->makeDeviceInput(session->inputs().front()->device())));
    const std::size_t count = frameCount;
    loop.advance(1s);
    EXPECT_EQ(frameCount, count);

    backend->plug({"cam2", "Cam 2", "M", DeviceType::external, 32, 32, 30});
    loop.runUntilIdle();
    EXPECT_EQ(changes, (std::vector<std::pair<DeviceChange::Kind, std::string>>{
                           {DeviceChange::Kind::disconnected, "cam"},
                           {DeviceChange::Kind::connected, "cam2"}}));
    EXPECT_EQ(backend->discoverDevices(kAllTypes, MediaType::video).size(), 1u);

    token.reset();
    backend->unplug("cam2");
    loop.runUntilIdle();
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(SyntheticBackendTest, DiscoveryFiltersByTypeAndMedia) {
    backend->plug({"built", "Built", "M", DeviceType::builtInWideAngleCamera, 32, 32, 30});
    const std::array onlyBuiltIn{DeviceType::builtInWideAngleCamera};
    auto found = backend->discoverDevices(onlyBuiltIn, MediaType::video);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->uniqueID(), "built");
    EXPECT_TRUE(backend->discoverDevices(kAllTypes, MediaType::audio).empty());
}

TEST_F(SyntheticBackendTest, SessionTakesOneInputAndEachOutputOnce) {
    auto a = std::get<DeviceInputPtr>(backend->makeDeviceInput(backend->deviceWithUniqueID("cam")));
    auto b = std::get<DeviceInputPtr>(backend->makeDeviceInput(backend->deviceWithUniqueID("cam")));
    EXPECT_TRUE(session->canAddInput(a));
    session->addInput(a);
    EXPECT_FALSE(session->canAddInput(b));
    session->addOutput(output);
    EXPECT_FALSE(session->canAddOutput(output));
    session->removeInput(a);
    EXPECT_TRUE(session->canAddInput(b));
}

TEST(TestPatternTest, CaptionShowsFrameNumberAndTime) {
    EXPECT_EQ(testPatternCaption({123, 64'100'000'000}), "frame 000123 t 01:04.100");
    EXPECT_EQ(testPatternCaption({0, 0}), "frame 000000 t 00:00.000");
}

TEST(TestPatternTest, DifferentFrameNumbersDrawDifferentPictures) {
    auto a = media::PixelBuffer::create(64, 48);
    auto b = media::PixelBuffer::create(64, 48);
    ASSERT_TRUE(drawTestPattern(*a, {1, 0}));
    ASSERT_TRUE(drawTestPattern(*b, {2, 0}));
    media::ScopedPixelLock la(*a, media::LockFlags::readOnly);
    media::ScopedPixelLock lb(*b, media::LockFlags::readOnly);
    EXPECT_NE(std::memcmp(la.base(), lb.base(), a->dataSize()), 0);
    // Opaque everywhere.
    for (std::size_t i = 3; i < a->dataSize(); i += 4) {
        if ((i / 4) % (a->bytesPerRow() / 4) < 64) {
            ASSERT_EQ(la.base()[i], 255);
        }
    }
}

}  // namespace
}  // namespace corvane::capture
