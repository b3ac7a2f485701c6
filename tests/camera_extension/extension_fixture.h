#pragma once
// The extension on the in-process camera system under a manual clock, with a viewer and a
// feeding host application as clients. Everything runs on the test's thread when the test
// advances the loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera_extension/constants.h"
#include "camera_extension/extension_context.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/log/logger.h"

namespace corvane::testing {

inline constexpr dispatch::Duration kFrameInterval{33'333'333};

struct Ids {
    cmio::ObjectID device = 0;
    cmio::ObjectID output = 0;
    cmio::ObjectID sink = 0;
};

inline Ids findCamera(cmio::CameraSystemClient& client) {
    Ids ids;
    for (auto device : client.devices()) {
        if (client.deviceName(device) == kDeviceName) {
            ids.device = device;
            const auto streams = client.deviceStreams(device);
            if (streams.size() >= 2) {
                ids.output = streams[0];
                ids.sink = streams[1];
            }
        }
    }
    return ids;
}

// What a viewer noted of one frame. Idle frames are the extension's own 1920 × 1080 pool
// buffers; the feeder's frames are small.
struct SeenFrame {
    const media::SampleBuffer* sample = nullptr;  // identity only: not kept alive
    std::uint64_t hostTime = 0;
    std::uint32_t discontinuityFlags = 0;
    bool idle = false;
};

// An application watching the output stream. It lets go of each frame at once unless told
// to hold them (as a slow consumer downstream would).
struct Viewer {
    explicit Viewer(std::shared_ptr<cmio::CameraSystemClient> c)
        : client(std::move(c)), ids(findCamera(*client)) {
        EXPECT_EQ(client->setFrameHandler(
                      ids.output,
                      [this](const cmio::ReceivedFrame& f) {
                          const auto& image = f.sampleBuffer->imageBuffer();
                          frames.push_back({f.sampleBuffer.get(), f.hostTimeInNanoseconds,
                                            f.discontinuityFlags, image->width() == kFrameWidth});
                          if (hold) {
                              held.push_back(f.sampleBuffer);
                          }
                      }),
                  cmio::kStatusOK);
    }
    cmio::Status start() { return client->startStream(ids.device, ids.output); }
    cmio::Status stop() { return client->stopStream(ids.device, ids.output); }
    [[nodiscard]] std::size_t idleCount() const {
        return static_cast<std::size_t>(
            std::count_if(frames.begin(), frames.end(), [](const SeenFrame& f) { return f.idle; }));
    }

    std::shared_ptr<cmio::CameraSystemClient> client;
    Ids ids;
    std::vector<SeenFrame> frames;
    bool hold = false;
    std::vector<cmio::SampleBufferPtr> held;
};

// The host application feeding the sink stream with small frames of its own.
struct Feeder {
    explicit Feeder(std::shared_ptr<cmio::CameraSystemClient> c)
        : client(std::move(c)), ids(findCamera(*client)) {
        EXPECT_EQ(client->copyBufferQueue(ids.sink, queue), cmio::kStatusOK);
        EXPECT_EQ(client->setScheduledOutputHandler(
                      ids.sink, [this](const cmio::ScheduledOutput& o) { notices.push_back(o); }),
                  cmio::kStatusOK);
    }
    cmio::Status start() { return client->startStream(ids.device, ids.sink); }
    cmio::Status stop() { return client->stopStream(ids.device, ids.sink); }
    // Enqueues one new frame; the sample buffer, or null when the queue refused it.
    cmio::SampleBufferPtr feed() {
        auto pixels = media::PixelBuffer::create(16, 8);
        auto sample = media::SampleBuffer::createForImageBuffer(
            pixels, true, media::VideoFormatDescription::forImageBuffer(*pixels),
            {media::MediaTime::make(1, 30),
             media::MediaTime::make(static_cast<std::int64_t>(++fed), 30),
             media::MediaTime::invalid()});
        if (!queue || !queue->enqueue(sample)) {
            return nullptr;
        }
        samples.push_back(sample);
        return sample;
    }

    std::shared_ptr<cmio::CameraSystemClient> client;
    Ids ids;
    std::shared_ptr<cmio::BufferQueue> queue;
    std::vector<cmio::ScheduledOutput> notices;
    std::vector<cmio::SampleBufferPtr> samples;  // every frame fed, kept alive
    std::uint64_t fed = 0;
};

class ExtensionTest : public ::testing::Test {
  protected:
    ExtensionContext context() {
        return ExtensionContext{
            .queues = loop,
            .clock = clock,
            .logSink = logSink,
            .fatal = [this](const std::string& message) { fatalMessages.push_back(message); },
            .makePool =
                [this](const media::PixelBufferAttributes& attributes) {
                    poolAttributes = attributes;
                    pool = noPool ? nullptr : media::PixelBufferPool::create(attributes);
                    return pool;
                },
        };
    }

    // Builds the extension and starts its service, as the entry point does.
    void build() {
        providerSource = OstrelProviderSource::make(system, context());
        ASSERT_TRUE(providerSource);
        system.startService(providerSource->provider());
    }
    OstrelDeviceSource& deviceSource() { return *providerSource->deviceSource(); }

    std::unique_ptr<Viewer> viewer(std::string identifier = "com.example.Call") {
        return std::make_unique<Viewer>(system.connect(std::move(identifier)));
    }
    std::unique_ptr<Feeder> feeder(std::string identifier = std::string(kAppBundleIdentifier)) {
        return std::make_unique<Feeder>(system.connect(std::move(identifier)));
    }
    [[nodiscard]] std::size_t errorCount(std::string_view message) const {
        return logSink->count(message);
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<log::MemorySink> logSink = std::make_shared<log::MemorySink>();
    std::vector<std::string> fatalMessages;
    bool noPool = false;
    std::shared_ptr<media::PixelBufferPool> pool;
    media::PixelBufferAttributes poolAttributes;
    cmio::InProcessCameraSystem system{loop.makeQueue("framework")};
    std::unique_ptr<OstrelProviderSource> providerSource;
};

}  // namespace corvane::testing
