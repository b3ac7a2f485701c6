// The extension's per-frame costs at 1920 × 1080: one idle tick (pool buffer, idle picture,
// sample buffer, send to one viewer) and one forwarded frame (consume, send, scheduled-output
// notice), next to the program's memcpy floor of one frame (bench/common). The goal is an idle tick
// of at most 1.5 memcpys (BM_IdleTickOverMemcpy reports the ratio).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "bench/common/bench_main.h"
#include "bench/common/memcpy_floor.h"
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

// One idle tick over the program's memcpy floor: "ratio" is tick time / floor.
void BM_IdleTickOverMemcpy(benchmark::State& state) {
    Rig rig;
    const double floor = bench::memcpyFloorNanos();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rig.loop.advance(kTick);
    }
    const double tick =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ratio"] = tick / floor;
    state.counters["memcpy_us"] = floor / 1e3;
}
BENCHMARK(BM_IdleTickOverMemcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    return corvane::bench::runWithMemcpyRow(argc, argv);
}
