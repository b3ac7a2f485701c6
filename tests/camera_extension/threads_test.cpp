// The counter, the idle timer and the flags touched from several real threads at once (run
// under ThreadSanitizer). Waits are on conditions, never on time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_extension/constants.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/run_loop.h"

namespace corvane {
namespace {

struct Camera {
    cmio::ObjectID device = 0;
    cmio::ObjectID output = 0;
    cmio::ObjectID sink = 0;
};

Camera findCamera(cmio::CameraSystemClient& client) {
    Camera camera;
    const auto devices = client.devices();
    if (!devices.empty()) {
        camera.device = devices[0];
        const auto streams = client.deviceStreams(devices[0]);
        if (streams.size() == 2) {
            camera.output = streams[0];
            camera.sink = streams[1];
        }
    }
    return camera;
}

// Runs everything queued on `queue` so far, then returns.
void drain(dispatch::Queue& queue) {
    std::promise<void> done;
    queue.async([&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(ExtensionThreadsTest, ViewersStartAndStopWhileTheHostFeedsAndTheTimerTicks) {
    std::atomic<std::size_t> framesSeen{0};
    std::mutex noticeMutex;
    std::condition_variable noticeArrived;
    std::size_t notices = 0;

    dispatch::SerialQueueFactory queues;
    auto framework =
        queues.makeSerialQueue("framework", dispatch::QualityOfService::userInteractive);
    cmio::InProcessCameraSystem system(framework);
    std::vector<std::string> fatalMessages;
    const ExtensionContext context{
        .queues = queues,
        .clock = dispatch::MonotonicClock::shared(),
        .logSink = std::make_shared<log::MemorySink>(),
        .fatal = [&fatalMessages](const std::string& m) { fatalMessages.push_back(m); },
    };
    auto providerSource = OstrelProviderSource::make(system, context);
    ASSERT_TRUE(providerSource);
    system.startService(providerSource->provider());
    OstrelDeviceSource& device = *providerSource->deviceSource();

    constexpr int kViewers = 4;
    constexpr int kCycles = 40;
    constexpr int kFrames = 60;
    std::vector<std::thread> threads;
    for (int v = 0; v < kViewers; ++v) {
        threads.emplace_back([&system, &framesSeen, v] {
            auto client = system.connect("com.example.Viewer" + std::to_string(v));
            const Camera camera = findCamera(*client);
            ASSERT_EQ(
                client->setFrameHandler(
                    camera.output, [&framesSeen](const cmio::ReceivedFrame&) { ++framesSeen; }),
                cmio::kStatusOK);
            for (int i = 0; i < kCycles; ++i) {
                EXPECT_EQ(client->startStream(camera.device, camera.output), cmio::kStatusOK);
                EXPECT_EQ(client->stopStream(camera.device, camera.output), cmio::kStatusOK);
            }
            // One viewer stays until the host is done, so forwarding happens too.
            if (v == 0) {
                EXPECT_EQ(client->startStream(camera.device, camera.output), cmio::kStatusOK);
            }
            // Dropping the client stops what it still runs.
        });
    }
    threads.emplace_back([&] {
        auto host = system.connect(std::string(kAppBundleIdentifier));
        const Camera camera = findCamera(*host);
        std::shared_ptr<cmio::BufferQueue> queue;
        ASSERT_EQ(host->copyBufferQueue(camera.sink, queue), cmio::kStatusOK);
        ASSERT_EQ(host->setScheduledOutputHandler(camera.sink,
                                                  [&](const cmio::ScheduledOutput&) {
                                                      std::lock_guard lock(noticeMutex);
                                                      ++notices;
                                                      noticeArrived.notify_all();
                                                  }),
                  cmio::kStatusOK);
        ASSERT_EQ(host->startStream(camera.device, camera.sink), cmio::kStatusOK);
        for (int i = 0; i < kFrames; ++i) {
            auto pixels = media::PixelBuffer::create(32, 16);
            auto sample = media::SampleBuffer::createForImageBuffer(
                pixels, true, media::VideoFormatDescription::forImageBuffer(*pixels), {});
            ASSERT_TRUE(queue->enqueue(sample));
            std::unique_lock lock(noticeMutex);
            noticeArrived.wait(lock, [&] { return notices == static_cast<std::size_t>(i + 1); });
        }
        ASSERT_EQ(host->stopStream(camera.device, camera.sink), cmio::kStatusOK);
    });
    // Meanwhile the main thread reads what the other threads write.
    std::size_t observed = 0;
    for (int i = 0; i < 2000; ++i) {
        observed += device.streamingCounter() + (device.hasTimer() ? 1 : 0) +
                    (device.sinkStarted() ? 1 : 0);
        observed += device.lastAppFrameHostTime() != 0 ? 1 : 0;
    }
    for (auto& t : threads) {
        t.join();
    }
    drain(*framework);

    EXPECT_EQ(device.streamingCounter(), 0U);
    EXPECT_FALSE(device.hasTimer());
    EXPECT_FALSE(device.sinkStarted());
    EXPECT_NE(device.lastAppFrameHostTime(), 0U);
    EXPECT_EQ(notices, static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(fatalMessages.empty());
    (void)observed;
}

}  // namespace
}  // namespace corvane
