#include "platform/cmio/in_process_system.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/manual_run_loop.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::cmio {
namespace {

class FakeProviderSource final : public ProviderSource {
  public:
    std::optional<Error> connectClient(const ClientPtr& client) override {
        connected.push_back(client->signingIdentifier());
        if (refuse) {
            return Error{1, "refused"};
        }
        return std::nullopt;
    }
    void disconnectClient(const ClientPtr& client) override {
        disconnected.push_back(client->signingIdentifier());
    }
    [[nodiscard]] PropertySet availableProperties() const override {
        return {PropertyName::providerManufacturer};
    }
    [[nodiscard]] ProviderProperties providerProperties(const PropertySet&) const override {
        return {};
    }
    std::optional<Error> setProviderProperties(const ProviderProperties&) override {
        return std::nullopt;
    }

    bool refuse = false;
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
};

class FakeDeviceSource final : public DeviceSource {
  public:
    [[nodiscard]] PropertySet availableProperties() const override {
        return {PropertyName::deviceModel};
    }
    [[nodiscard]] DeviceProperties deviceProperties(const PropertySet& requested) const override {
        DeviceProperties p;
        if (requested.contains(PropertyName::deviceModel)) {
            p.model = "Model";
        }
        return p;
    }
    std::optional<Error> setDeviceProperties(const DeviceProperties&) override {
        return std::nullopt;
    }
};

class FakeStreamSource final : public StreamSource {
  public:
    [[nodiscard]] std::vector<StreamFormat> formats() const override { return {}; }
    [[nodiscard]] PropertySet availableProperties() const override { return {}; }
    [[nodiscard]] StreamProperties streamProperties(const PropertySet& requested) const override {
        StreamProperties p;
        if (requested.contains(PropertyName::streamSinkBufferQueueSize)) {
            p.sinkBufferQueueSize = queueSize;
        }
        return p;
    }
    std::optional<Error> setStreamProperties(const StreamProperties&) override {
        return std::nullopt;
    }
    [[nodiscard]] bool authorizedToStartStream(const ClientPtr& client) override {
        lastClient = client;
        return allowed.empty() || client->signingIdentifier() == allowed;
    }
    std::optional<Error> startStream() override {
        ++starts;
        return std::nullopt;
    }
    std::optional<Error> stopStream() override {
        ++stops;
        return std::nullopt;
    }

    std::uint32_t queueSize = 3;
    std::string allowed;
    ClientPtr lastClient;
    int starts = 0;
    int stops = 0;
};

SampleBufferPtr makeSample() {
    auto pixels = media::PixelBuffer::create(4, 2);
    const auto format = media::VideoFormatDescription::forImageBuffer(*pixels);
    return media::SampleBuffer::createForImageBuffer(pixels, true, format, {});
}

class InProcessSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        provider = system.makeProvider(providerSource);
        device = system.makeDevice("Cam", Uuid::random(), "LEGACY", deviceSource);
        output = system.makeStream("Cam.Video", Uuid::random(), StreamDirection::source,
                                   ClockType::hostTime, outputSource);
        sink = system.makeStream("Cam.Video.Sink", Uuid::random(), StreamDirection::sink,
                                 ClockType::hostTime, sinkSource);
        ASSERT_FALSE(device->addStream(output));
        ASSERT_FALSE(device->addStream(sink));
        ASSERT_FALSE(provider->addDevice(device));
        system.startService(provider);
    }

    struct Ids {
        ObjectID device;
        ObjectID output;
        ObjectID sink;
    };
    Ids idsFor(CameraSystemClient& client) {
        const auto devices = client.devices();
        EXPECT_EQ(devices.size(), 1U);
        const auto streams = client.deviceStreams(devices.at(0));
        EXPECT_EQ(streams.size(), 2U);
        return {devices.at(0), streams.at(0), streams.at(1)};
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    FakeProviderSource providerSource;
    FakeDeviceSource deviceSource;
    FakeStreamSource outputSource;
    FakeStreamSource sinkSource;
    InProcessCameraSystem system{loop.makeQueue("framework")};
    std::shared_ptr<Provider> provider;
    std::shared_ptr<Device> device;
    std::shared_ptr<Stream> output;
    std::shared_ptr<Stream> sink;
};

TEST_F(InProcessSystemTest, ClientsSeeDevicesNamesModelAndStreamsInRegistrationOrder) {
    auto client = system.connect("viewer");
    ASSERT_TRUE(client);
    const Ids ids = idsFor(*client);
    EXPECT_GE(ids.device, InProcessCameraSystem::kFirstObjectID);
    EXPECT_EQ(client->deviceName(ids.device), "Cam");
    EXPECT_EQ(client->deviceModel(ids.device), "Model");
    EXPECT_EQ(client->streamName(ids.output), "Cam.Video");
    EXPECT_EQ(client->streamName(ids.sink), "Cam.Video.Sink");
    EXPECT_EQ(client->streamProperties(ids.sink, {PropertyName::streamSinkBufferQueueSize})
                  ->sinkBufferQueueSize,
              3U);
    EXPECT_FALSE(client->deviceName(999));
    EXPECT_TRUE(client->deviceStreams(999).empty());
    EXPECT_EQ(providerSource.connected, std::vector<std::string>{"viewer"});
}

TEST(InProcessSystemStartTest, DevicesAppearOnlyOnceTheServiceStarts) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    InProcessCameraSystem system(loop.makeQueue("framework"));
    FakeProviderSource providerSource;
    FakeDeviceSource deviceSource;
    auto provider = system.makeProvider(providerSource);
    auto device = system.makeDevice("Cam", Uuid::random(), "L", deviceSource);
    ASSERT_FALSE(provider->addDevice(device));
    auto early = system.connect("early");
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->devices().empty());
    system.startService(provider);
    EXPECT_TRUE(system.serviceStarted());
    EXPECT_EQ(early->devices().size(), 1U);
}

TEST_F(InProcessSystemTest, RefusedClientsGetNoConnection) {
    providerSource.refuse = true;
    EXPECT_FALSE(system.connect("stranger"));
}

TEST_F(InProcessSystemTest, InjectedAddFailuresAreReportedOnce) {
    system.failNextAddDevice(Error{7, "no room"});
    auto other = system.makeDevice("Other", Uuid::random(), "L2", deviceSource);
    auto error = provider->addDevice(other);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "no room");
    EXPECT_FALSE(provider->addDevice(other));

    system.failNextAddStream("S", Error{8, "bad stream"});
    auto s = system.makeStream("S", Uuid::random(), StreamDirection::source, ClockType::hostTime,
                               outputSource);
    ASSERT_TRUE(other->addStream(s));
    EXPECT_FALSE(other->addStream(s));
    EXPECT_TRUE(other->addStream(s)) << "a stream is added once";
}

TEST_F(InProcessSystemTest, StartAsksForAuthorisationAndRefusalIsANonZeroStatus) {
    sinkSource.allowed = "host";
    auto stranger = system.connect("stranger");
    auto host = system.connect("host");
    const Ids ids = idsFor(*host);
    EXPECT_EQ(stranger->startStream(ids.device, ids.sink), kStatusIllegalOperation);
    EXPECT_EQ(sinkSource.starts, 0);
    EXPECT_EQ(host->startStream(ids.device, ids.sink), kStatusOK);
    EXPECT_EQ(sinkSource.lastClient->signingIdentifier(), "host");
    EXPECT_EQ(host->startStream(ids.device, ids.sink), kStatusOK);
    EXPECT_EQ(sinkSource.starts, 1) << "a client starts a stream once";
    EXPECT_EQ(stranger->stopStream(ids.device, ids.sink), kStatusIllegalOperation);
    EXPECT_EQ(host->stopStream(ids.device, ids.sink), kStatusOK);
    EXPECT_EQ(sinkSource.stops, 1);
    EXPECT_EQ(host->startStream(ids.output, ids.sink), kStatusBadObject);
}

TEST_F(InProcessSystemTest, EnqueuedBuffersReachConsumeRequestsInOrderWithRisingSequenceNumbers) {
    auto host = system.connect("host");
    const Ids ids = idsFor(*host);
    std::shared_ptr<BufferQueue> queue;
    ASSERT_EQ(host->copyBufferQueue(ids.sink, queue), kStatusOK);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->capacity(), 3);
    EXPECT_EQ(host->copyBufferQueue(ids.output, queue), kStatusIllegalOperation);
    ASSERT_EQ(host->copyBufferQueue(ids.sink, queue), kStatusOK);

    std::vector<ConsumeResult> results;
    auto request = [&] {
        sink->consumeSampleBuffer(sinkSource.lastClient,
                                  [&](ConsumeResult r) { results.push_back(r); });
    };
    ASSERT_EQ(host->startStream(ids.device, ids.sink), kStatusOK);
    request();
    EXPECT_EQ(system.pendingConsumeRequests(ids.sink), 1U);
    auto first = makeSample();
    ASSERT_TRUE(queue->enqueue(first));
    EXPECT_TRUE(results.empty()) << "completions run on the framework queue";
    loop.runUntilIdle();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].sampleBuffer, first);
    EXPECT_FALSE(results[0].error);

    // Buffers wait in the queue while no request is outstanding, up to its capacity.
    ASSERT_TRUE(queue->enqueue(makeSample()));
    ASSERT_TRUE(queue->enqueue(makeSample()));
    ASSERT_TRUE(queue->enqueue(makeSample()));
    EXPECT_FALSE(queue->enqueue(makeSample()));
    EXPECT_EQ(queue->count(), 3);
    request();
    request();
    loop.runUntilIdle();
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(queue->count(), 1);
    EXPECT_LT(results[0].sequenceNumber, results[1].sequenceNumber);
    EXPECT_LT(results[1].sequenceNumber, results[2].sequenceNumber);
}

TEST_F(InProcessSystemTest, SentFramesReachEveryStartedViewerWithAHandler) {
    auto a = system.connect("a");
    auto b = system.connect("b");
    auto idle = system.connect("idle");
    const Ids ids = idsFor(*a);
    std::vector<std::uint64_t> seenA;
    std::vector<std::uint64_t> seenB;
    ASSERT_EQ(
        a->setFrameHandler(
            ids.output, [&](const ReceivedFrame& f) { seenA.push_back(f.hostTimeInNanoseconds); }),
        kStatusOK);
    ASSERT_EQ(
        b->setFrameHandler(
            ids.output, [&](const ReceivedFrame& f) { seenB.push_back(f.hostTimeInNanoseconds); }),
        kStatusOK);
    EXPECT_EQ(a->setFrameHandler(ids.sink, [](const ReceivedFrame&) {}), kStatusIllegalOperation);
    ASSERT_EQ(a->startStream(ids.device, ids.output), kStatusOK);
    ASSERT_EQ(b->startStream(ids.device, ids.output), kStatusOK);
    EXPECT_EQ(system.runningClientCount(ids.output), 2U);
    output->sendSampleBuffer(makeSample(), 0, 11);
    loop.runUntilIdle();
    ASSERT_EQ(b->stopStream(ids.device, ids.output), kStatusOK);
    output->sendSampleBuffer(makeSample(), 0, 22);
    loop.runUntilIdle();
    EXPECT_EQ(seenA, (std::vector<std::uint64_t>{11, 22}));
    EXPECT_EQ(seenB, (std::vector<std::uint64_t>{11}));
    (void)idle;
}

TEST_F(InProcessSystemTest, ScheduledOutputNoticesReachTheFeedingClient) {
    auto host = system.connect("host");
    const Ids ids = idsFor(*host);
    std::vector<ScheduledOutput> notices;
    ASSERT_EQ(host->setScheduledOutputHandler(
                  ids.sink, [&](const ScheduledOutput& o) { notices.push_back(o); }),
              kStatusOK);
    sink->notifyScheduledOutputChanged({5, 77});
    EXPECT_TRUE(notices.empty());
    loop.runUntilIdle();
    EXPECT_EQ(notices, (std::vector<ScheduledOutput>{{5, 77}}));
}

TEST_F(InProcessSystemTest, DroppingAClientStopsItsStreamsFailsItsRequestsAndClosesItsQueue) {
    auto host = system.connect("host");
    const Ids ids = idsFor(*host);
    std::shared_ptr<BufferQueue> queue;
    ASSERT_EQ(host->copyBufferQueue(ids.sink, queue), kStatusOK);
    ASSERT_EQ(host->startStream(ids.device, ids.sink), kStatusOK);
    ASSERT_EQ(host->startStream(ids.device, ids.output), kStatusOK);
    std::vector<ConsumeResult> results;
    sink->consumeSampleBuffer(sinkSource.lastClient,
                              [&](ConsumeResult r) { results.push_back(r); });
    host.reset();
    EXPECT_EQ(sinkSource.stops, 1);
    EXPECT_EQ(outputSource.stops, 1);
    EXPECT_EQ(providerSource.disconnected, std::vector<std::string>{"host"});
    loop.runUntilIdle();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results[0].error);
    EXPECT_FALSE(queue->enqueue(makeSample()));
}

}  // namespace
}  // namespace corvane::cmio
