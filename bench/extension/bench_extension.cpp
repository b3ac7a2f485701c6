// The extension's per-frame costs at 1920 × 1080: one idle tick (pool buffer, idle picture,
// sample buffer, send to one viewer) and one forwarded frame (consume, send, scheduled-output
// notice), next to a memcpy of one frame measured in the same run. The goal is an idle tick
// of at most 1.5 memcpys (BM_IdleTickOverMemcpy reports the ratio).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "camera_extension/constants.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane {
namespace {

constexpr dispatch::Duration kTick{33'333'333};

// The extension on the in-process system under a manual clock, one viewer watching and,
// optionally, the host application feeding.
struct Rig {
    Rig() {
        const ExtensionContext context{
            .queues = loop,
            .clock = clock,
            .logSink = std::make_shared<log::MemorySink>(),
            .fatal = [](const std::string&) { std::abort(); },
        };
        providerSource = OstrelProviderSource::make(system, context);
        system.startService(providerSource->provider());
        viewer = system.connect("com.example.Viewer");
        const auto device = viewer->devices().at(0);
        const auto streams = viewer->deviceStreams(device);
        deviceID = device;
        output = streams.at(0);
        sink = streams.at(1);
        (void)viewer->setFrameHandler(output, [this](const cmio::ReceivedFrame&) { ++frames; });
        (void)viewer->startStream(deviceID, output);
        loop.runUntilIdle();  // the first tick draws the idle picture once
    }
    ~Rig() {
        host.reset();
        viewer.reset();
    }
    void startHost() {
        host = system.connect(std::string(kAppBundleIdentifier));
        (void)host->copyBufferQueue(sink, queue);
        (void)host->startStream(deviceID, sink);
        auto pixels = media::PixelBuffer::create(kFrameWidth, kFrameHeight, {.shareable = true});
        sample = media::SampleBuffer::createForImageBuffer(
            pixels, true, media::VideoFormatDescription::forImageBuffer(*pixels),
            {kFrameDuration, media::hostTime(clock), {}});
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    cmio::InProcessCameraSystem system{loop.makeQueue("cameraSystem")};
    std::unique_ptr<OstrelProviderSource> providerSource;
    std::shared_ptr<cmio::CameraSystemClient> viewer;
    std::shared_ptr<cmio::CameraSystemClient> host;
    std::shared_ptr<cmio::BufferQueue> queue;
    cmio::SampleBufferPtr sample;
    cmio::ObjectID deviceID = 0;
    cmio::ObjectID output = 0;
    cmio::ObjectID sink = 0;
    std::size_t frames = 0;
};

struct Frames {
    Frames()
        : from(media::PixelBuffer::create(kFrameWidth, kFrameHeight)),
          to(media::PixelBuffer::create(kFrameWidth, kFrameHeight)) {
        (void)from->lock(media::LockFlags::readWrite);
        (void)to->lock(media::LockFlags::readWrite);
        std::memset(from->baseAddress(), 0x5A, from->dataSize());
        std::memset(to->baseAddress(), 0, to->dataSize());
    }
    void copy() {
        std::memcpy(to->baseAddress(), from->baseAddress(), from->dataSize());
        benchmark::ClobberMemory();
    }
    std::shared_ptr<media::PixelBuffer> from;
    std::shared_ptr<media::PixelBuffer> to;
};

void BM_MemcpyOneFrame(benchmark::State& state) {
    Frames frames;
    for (auto _ : state) {
        frames.copy();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(frames.from->dataSize()));
}
BENCHMARK(BM_MemcpyOneFrame)->Unit(benchmark::kMicrosecond);

void BM_IdleTick(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        rig.loop.advance(kTick);  // exactly one tick and its delivery
    }
    state.counters["frames"] = static_cast<double>(rig.frames);
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

void BM_ForwardedFrame(benchmark::State& state) {
    Rig rig;
    rig.startHost();
    for (auto _ : state) {
        (void)rig.queue->enqueue(rig.sample);
        rig.loop.runUntilIdle();  // consume, send, notice, deliver
    }
    state.counters["frames"] = static_cast<double>(rig.frames);
}
BENCHMARK(BM_ForwardedFrame)->Unit(benchmark::kMicrosecond);

// Alternates one idle tick and one memcpy so that both see the same machine state; the
// iteration time is the tick's, and "ratio" is tick time ÷ memcpy time.
void BM_IdleTickOverMemcpy(benchmark::State& state) {
    Rig rig;
    Frames frames;
    using Clock = std::chrono::steady_clock;
    double tickSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rig.loop.advance(kTick);
        const auto t1 = Clock::now();
        frames.copy();
        const auto t2 = Clock::now();
        const double tick = std::chrono::duration<double>(t1 - t0).count();
        tickSeconds += tick;
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(tick);
    }
    state.counters["ratio"] = copySeconds > 0 ? tickSeconds / copySeconds : 0;
    state.counters["memcpy_us"] =
        benchmark::Counter(copySeconds * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleTickOverMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
