#include "app/virtual_camera/virtual_camera_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane {
namespace {

using cmio::ObjectID;
using cmio::Status;

// A queue whose count the test sets; enqueue records and counts like a real one.
class FakeQueue final : public cmio::BufferQueue {
  public:
    explicit FakeQueue(std::int32_t capacity) : capacity_(capacity) {}
    std::int32_t capacity() const override { return capacity_; }
    std::int32_t count() const override { return count_; }
    bool enqueue(cmio::SampleBufferPtr sample) override {
        if (isClosed) {
            return false;
        }
        enqueued.push_back(std::move(sample));
        ++count_;
        return true;
    }
    bool closed() const override { return isClosed; }
    bool isClosed = false;
    void setCount(std::int32_t n) { count_ = n; }
    std::vector<cmio::SampleBufferPtr> enqueued;

  private:
    std::int32_t capacity_;
    std::int32_t count_ = 0;
};

// A camera system with a scripted device list and scripted answers.
class FakeCameraSystem final : public cmio::CameraSystemClient {
  public:
    struct FakeDevice {
        ObjectID id;
        std::optional<std::string> name;
        std::vector<ObjectID> streams;
    };
    std::vector<FakeDevice> deviceList;
    Status queueStatus = cmio::kStatusOK;
    bool giveQueue = true;
    Status startStatus = cmio::kStatusOK;
    std::int32_t capacity = 10;
    std::shared_ptr<FakeQueue> lastQueue;
    std::vector<std::pair<ObjectID, ObjectID>> starts, stops;
    int allowWrites = 0;

    Status setAllowScreenCaptureDevices(bool allow) override {
        allowWrites += allow ? 1 : 0;
        return cmio::kStatusOK;
    }
    std::vector<ObjectID> devices() override {
        std::vector<ObjectID> out;
        for (const auto& d : deviceList) {
            out.push_back(d.id);
        }
        return out;
    }
    std::optional<std::string> deviceName(ObjectID id) override {
        for (const auto& d : deviceList) {
            if (d.id == id) {
                return d.name;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> deviceModel(ObjectID) override { return std::nullopt; }
    std::vector<ObjectID> deviceStreams(ObjectID id) override {
        for (const auto& d : deviceList) {
            if (d.id == id) {
                return d.streams;
            }
        }
        return {};
    }
    std::optional<std::string> streamName(ObjectID) override { return std::nullopt; }
    // Unless the test says otherwise, a device's second stream is its sink.
    std::map<ObjectID, cmio::StreamDirection> directions;
    std::optional<cmio::StreamDirection> streamDirection(ObjectID id) override {
        if (auto it = directions.find(id); it != directions.end()) {
            return it->second;
        }
        for (const auto& d : deviceList) {
            for (std::size_t i = 0; i < d.streams.size(); ++i) {
                if (d.streams[i] == id) {
                    return i == 1 ? cmio::StreamDirection::sink : cmio::StreamDirection::source;
                }
            }
        }
        return std::nullopt;
    }
    std::optional<cmio::StreamProperties> streamProperties(ObjectID,
                                                           const cmio::PropertySet&) override {
        return std::nullopt;
    }
    Status copyBufferQueue(ObjectID, std::shared_ptr<cmio::BufferQueue>& queue) override {
        if (queueStatus == cmio::kStatusOK && giveQueue) {
            lastQueue = std::make_shared<FakeQueue>(capacity);
            queue = lastQueue;
        }
        return queueStatus;
    }
    Status setFrameHandler(ObjectID, cmio::FrameHandler) override { return cmio::kStatusOK; }
    Status setScheduledOutputHandler(ObjectID,
                                     std::function<void(const cmio::ScheduledOutput&)>) override {
        return cmio::kStatusOK;
    }
    Status startStream(ObjectID d, ObjectID s) override {
        starts.emplace_back(d, s);
        return startStatus;
    }
    Status stopStream(ObjectID d, ObjectID s) override {
        stops.emplace_back(d, s);
        return cmio::kStatusOK;
    }
};

struct SinkTest : ::testing::Test {
    SinkTest() { system->deviceList = {{7, "Corvane", {20, 21}}}; }
    std::shared_ptr<FakeCameraSystem> system = std::make_shared<FakeCameraSystem>();
    std::shared_ptr<log::MemorySink> logSink = std::make_shared<log::MemorySink>();
    dispatch::ManualClock clock{5'000'000'000};
    dispatch::ManualRunLoop loop{clock};
    VirtualCameraSink sink{system, logSink, clock, &VirtualCameraSink::makePool,
                           loop.makeQueue("sink")};
};

TEST_F(SinkTest, StartsTheSecondStreamOnceAndStopsIt) {
    EXPECT_EQ(sink.start(), std::nullopt);
    EXPECT_EQ(sink.start(), std::nullopt);
    EXPECT_TRUE(sink.isRunning());
    EXPECT_EQ(system->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 21}}));
    sink.stop();
    EXPECT_FALSE(sink.isRunning());
    EXPECT_EQ(system->stops, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 21}}));
    EXPECT_EQ(logSink->messages(), (std::vector<std::string>{"Virtual camera sink started",
                                                             "Virtual camera sink stopped"}));
    for (const auto& r : logSink->records()) {
        EXPECT_EQ(r.subsystem, "app.corvane.Ostrel");
        EXPECT_EQ(r.category, "VirtualCamera");
        EXPECT_EQ(r.level, log::Level::info);
    }
}

TEST_F(SinkTest, StopWithoutStartDoesNothing) {
    sink.stop();
    EXPECT_TRUE(system->stops.empty());
    EXPECT_TRUE(logSink->messages().empty());
}

TEST_F(SinkTest, FindsTheFirstDeviceNamedExactlyCorvane) {
    system->deviceList = {
        {2, "FaceTime Camera", {}}, {3, "corvane", {}}, {4, "Corvane Camera Extension", {}},
        {5, std::nullopt, {}},      {9, "Corvane", {}}, {10, "Corvane", {}}};
    EXPECT_EQ(VirtualCameraSink::findDeviceID(*system), 9u);
    EXPECT_EQ(system->allowWrites, 1);
    system->deviceList.resize(4);  // without the two named exactly "Corvane"
    EXPECT_EQ(VirtualCameraSink::findDeviceID(*system), std::nullopt);
}

struct StartCase {
    const char* name;
    std::function<void(FakeCameraSystem&)> arrange;
    StartError error;
    const char* description;
};

TEST_F(SinkTest, StartFailuresLeaveTheSinkStopped) {
    const std::vector<StartCase> table = {
        {"no device",
         [](FakeCameraSystem& s) {
             s.deviceList = {{7, "Other", {20, 21}}};
         },
         StartError::deviceNotFound(),
         "Corvane virtual camera not found. Install the camera extension first."},
        {"one stream",
         [](FakeCameraSystem& s) {
             s.deviceList = {{7, "Corvane", {20}}};
         },
         StartError::sinkStreamNotFound(), "The virtual camera has no input stream."},
        {"queue refused", [](FakeCameraSystem& s) { s.queueStatus = 0x216F626A; },
         StartError::queueUnavailable(0x216F626A),
         "Could not open the frame queue (status 560947818)."},
        {"no queue given", [](FakeCameraSystem& s) { s.giveQueue = false; },
         StartError::queueUnavailable(0), "Could not open the frame queue (status 0)."},
        {"start answers -50", [](FakeCameraSystem& s) { s.startStatus = -50; },
         StartError::startFailed(-50), "Could not start the virtual camera stream (status -50)."},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeCameraSystem>();
        fake->deviceList = {{7, "Corvane", {20, 21}}};
        c.arrange(*fake);
        VirtualCameraSink s(fake, logSink, clock);
        const auto error = s.start();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(error->failureReason(), "");
        EXPECT_EQ(error->recoverySuggestion(), "");
        EXPECT_EQ(error->helpAnchor(), "");
        EXPECT_FALSE(s.isRunning());
        EXPECT_EQ(s.makePixelBuffer(), nullptr);
        s.stop();
        EXPECT_TRUE(fake->stops.empty());
    }
    EXPECT_TRUE(logSink->messages().empty());
}

TEST_F(SinkTest, HandsOutShareableFullHdBuffersAndStampsTheHostClock) {
    ASSERT_EQ(sink.start(), std::nullopt);
    auto buffer = sink.makePixelBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->width(), 1920);
    EXPECT_EQ(buffer->height(), 1080);
    EXPECT_EQ(buffer->pixelFormat(), media::kPixelFormat32BGRA);
    EXPECT_TRUE(buffer->isShareable());
    clock.advance(std::chrono::milliseconds(7));
    sink.send(buffer);
    ASSERT_EQ(system->lastQueue->enqueued.size(), 1u);
    const auto& sample = *system->lastQueue->enqueued.front();
    EXPECT_EQ(sample.imageBuffer(), buffer);
    EXPECT_EQ(sample.formatDescription(),
              (media::VideoFormatDescription{media::kPixelFormat32BGRA, 1920, 1080}));
    EXPECT_EQ(sample.timing().duration, media::MediaTime::make(1, 30));
    EXPECT_EQ(sample.timing().presentationTimeStamp,
              media::MediaTime::make(5'007'000'000, 1'000'000'000));
    EXPECT_FALSE(sample.timing().decodeTimeStamp.valid);
    EXPECT_TRUE(sample.dataReady());
}

struct ThresholdCase {
    std::int32_t capacity;
    std::int32_t count;
    bool buffer;    // makePixelBuffer gives one
    bool enqueued;  // send reaches the queue
};

TEST_F(SinkTest, DropsAtNinetyAndAHundredPercent) {
    const std::vector<ThresholdCase> table = {
        {10, 0, true, true}, {10, 8, true, true},  {10, 9, false, true}, {10, 10, false, false},
        {3, 2, true, true},  {3, 3, false, false}, {0, 0, true, true},   {0, 25, true, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(::testing::Message() << c.count << "/" << c.capacity);
        auto fake = std::make_shared<FakeCameraSystem>();
        fake->deviceList = {{7, "Corvane", {20, 21}}};
        fake->capacity = c.capacity;
        VirtualCameraSink s(fake, logSink, clock);
        ASSERT_EQ(s.start(), std::nullopt);
        fake->lastQueue->setCount(c.count);
        EXPECT_EQ(s.makePixelBuffer() != nullptr, c.buffer);
        s.send(media::PixelBuffer::create(1920, 1080, {.shareable = true}));
        EXPECT_EQ(fake->lastQueue->enqueued.size(), c.enqueued ? 1u : 0u);
    }
}

TEST_F(SinkTest, AfterStopNothingIsHandedOutOrSent) {
    ASSERT_EQ(sink.start(), std::nullopt);
    auto buffer = sink.makePixelBuffer();
    auto queue = system->lastQueue;
    sink.stop();
    EXPECT_EQ(sink.makePixelBuffer(), nullptr);
    sink.send(buffer);
    EXPECT_TRUE(queue->enqueued.empty());
}

TEST_F(SinkTest, WithoutAPoolEveryFrameIsDropped) {
    VirtualCameraSink s(system, logSink, clock,
                        [] { return std::shared_ptr<media::PixelBufferPool>(); });
    ASSERT_EQ(s.start(), std::nullopt);
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.makePixelBuffer(), nullptr);
}

TEST_F(SinkTest, TheSinkStreamIsFoundByItsDirectionNotItsPlace) {
    system->deviceList = {{7, "Corvane", {30, 31, 32}}};
    system->directions = {{30, cmio::StreamDirection::sink},
                          {31, cmio::StreamDirection::source},
                          {32, cmio::StreamDirection::source}};
    EXPECT_EQ(sink.start(), std::nullopt);
    EXPECT_EQ(system->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 30}}));
    sink.stop();
    system->directions = {{30, cmio::StreamDirection::source}, {31, cmio::StreamDirection::source}};
    system->deviceList = {{7, "Corvane", {30, 31}}};
    EXPECT_EQ(sink.start(), StartError::sinkStreamNotFound());
}

TEST_F(SinkTest, OnlyFramesTheQueueTookCount) {
    system->capacity = 2;
    ASSERT_EQ(sink.start(), std::nullopt);
    auto buffer = [] { return media::PixelBuffer::create(16, 8); };
    EXPECT_TRUE(sink.send(buffer()));
    EXPECT_TRUE(sink.send(buffer()));
    EXPECT_FALSE(sink.send(buffer())) << "full";
    EXPECT_EQ(system->lastQueue->enqueued.size(), 2U);
}

// The daemon restarts (an update, a crash, systemd's restart): the connection ends. The sink
// says so at once, and starts again on its own as soon as the camera is back.
TEST_F(SinkTest, ALostConnectionIsReportedAndTheSinkStartsAgainWhenTheCameraIsBack) {
    ASSERT_EQ(sink.start(), std::nullopt);
    auto first = system->lastQueue;
    first->isClosed = true;
    system->deviceList.clear();  // the daemon is not back yet
    EXPECT_FALSE(sink.isRunning());
    EXPECT_TRUE(sink.isWanted());
    EXPECT_EQ(sink.makePixelBuffer(), nullptr);
    EXPECT_FALSE(sink.send(media::PixelBuffer::create(16, 8)));
    loop.advance(std::chrono::seconds(2));
    EXPECT_FALSE(sink.isRunning());
    EXPECT_EQ(system->starts.size(), 1U);

    system->deviceList = {{7, "Corvane", {20, 21}}};
    loop.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(sink.isRunning());
    ASSERT_EQ(system->starts.size(), 2U);
    ASSERT_NE(system->lastQueue, first);
    EXPECT_TRUE(sink.send(media::PixelBuffer::create(16, 8)));
    EXPECT_EQ(system->lastQueue->enqueued.size(), 1U);
    EXPECT_TRUE(first->enqueued.empty());
    const auto messages = logSink->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Virtual camera connection lost; waiting for the camera to come back"),
              messages.end());
    EXPECT_EQ(messages.back(), "Virtual camera sink started again");
    EXPECT_TRUE(logSink->messages(log::Level::error).empty());

    // Stopped by the user, it stays stopped.
    sink.stop();
    system->lastQueue->isClosed = true;
    loop.advance(std::chrono::seconds(2));
    EXPECT_EQ(system->starts.size(), 2U);
    EXPECT_FALSE(sink.isWanted());
}

TEST(StartErrorText, StatusesAreSignedDecimal) {
    EXPECT_EQ(StartError::queueUnavailable(-2147483647 - 1).description(),
              "Could not open the frame queue (status -2147483648).");
    EXPECT_EQ(StartError::startFailed(1852797029).description(),
              "Could not start the virtual camera stream (status 1852797029).");
}

}  // namespace
}  // namespace corvane
