// The host's per-frame path with the virtual camera on: FramePipeline::handleFrame on a
// 1280 x 720 camera frame (correction, relay, cover scale to 1920 x 1080, render into a
// pool buffer, send), next to the program's memcpy floor of one 1920 x 1080 BGRA output
// frame (bench/common). Inputs rotate through more memory than the last-level cache, as a
// live stream does. The camera system is the in-process one with the real extension
// consuming. The mjpeg rows add what a webcam sending MJPEG costs the capture thread first:
// each frame (camera-like, 4:2:2, a different one each time) decoded into BGRA as the V4L2
// backend does it (convertToBgra), so that their time per frame is the host's CPU per frame
// with that camera. Kernels: CORVANE_KERNELS=avx2 measures as a machine without AVX-512.

#include <benchmark/benchmark.h>

#include <linux/videodev2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/core/app_model.h"
#include "bench/common/bench_main.h"
#include "bench/common/memcpy_floor.h"
#include "bench/common/test_pattern_frames.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/capture/v4l2/bgra_conversion.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/image/kernels.h"
#include "platform/sysext/scripted/scripted_manager.h"
#include "tests/platform/capture/jpeg_test_image.h"

namespace corvane {
namespace {

constexpr int kOutW = 1920;
constexpr int kOutH = 1080;
// Camera frames as a row consumes them: `next()` gives the next frame in BGRA.
struct CameraFrames {
    std::vector<std::shared_ptr<media::PixelBuffer>> bgra;  // test pattern, or decode targets
    std::vector<std::vector<std::uint8_t>> mjpeg;           // empty: the test pattern as is
    std::size_t next = 0;

    std::shared_ptr<media::PixelBuffer> take(benchmark::State& state) {
        auto b = bgra[next % bgra.size()];
        if (!mjpeg.empty()) {
            const auto& jpeg = mjpeg[next % mjpeg.size()];
            media::ScopedPixelLock lock(*b, media::LockFlags::readWrite);
            const capture::v4l2::SourceFrame frame{V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size(),
                                                   b->width(),         b->height(), 0};
            if (!capture::v4l2::convertToBgra(frame, lock.base(),
                                              static_cast<int>(b->bytesPerRow()))) {
                state.SkipWithError("the MJPEG frame did not decode");
            }
        }
        ++next;
        return b;
    }
};

CameraFrames cameraFrames(bool mjpeg) {
    CameraFrames f;
    f.bgra = bench::testPatternFrames(1280, 720);
    if (mjpeg) {
        for (int i = 0; i < 30; ++i) {
            f.mjpeg.push_back(capture::testing::makeCameraJpeg(1280, 720, i));
        }
    }
    return f;
}

void handleFrames(benchmark::State& state, bool mjpeg) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto logs = std::make_shared<log::MemorySink>();
    cmio::InProcessCameraSystem system(loop.makeQueue("framework"));
    ExtensionContext context{loop, clock, logs, [](const std::string&) {}};
    auto extension = OstrelProviderSource::make(system, context);
    system.startService(extension->provider());
    auto preferences = defaults::makeMemoryPreferences();

    AppModelEnvironment env(loop, clock, *preferences);
    env.mainQueue = loop.makeQueue("main");
    env.logSink = logs;
    env.capture = capture::SyntheticBackend::create(loop, {});  // frames come from the bench
    env.cameraSystem = system.connect(std::string(kAppBundleIdentifier));
    env.extensionManager = std::make_shared<sysext::ScriptedExtensionManager>();
    env.processorOptions.workerThreads = static_cast<int>(state.range(1));
    if (state.range(2) == 0) {
        env.processorOptions.workerBudget = std::nullopt;  // the workers on every frame
    }
    auto model = AppModel::create(std::move(env));
    if (!model->virtualCameraOn()) {
        state.SkipWithError("the virtual camera did not start");
        return;
    }
    if (state.range(0) != 0) {
        model->setSettings(ColorSettings{0.3, 0.4, 0.5, 20});
    }
    CameraFrames inputs = cameraFrames(mjpeg);
    const auto sentBefore = model->framesOut();
    bench::timedAgainstFloor(state, [&] {
        model->framePipeline().handleFrame(inputs.take(state));
        clock.advance(std::chrono::milliseconds(33));
        loop.runUntilIdle();  // the extension consumes the frame and the buffer returns
    });
    state.counters["shared_renders"] =
        static_cast<double>(model->processor().ciContext().sharedRenders()) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["sent"] =
        static_cast<double>(model->framesOut() - sentBefore) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_HandleFrame(benchmark::State& state) {
    handleFrames(state, false);
}
void BM_HandleMjpegFrame(benchmark::State& state) {
    handleFrames(state, true);
}

BENCHMARK(BM_HandleFrame)
    ->Name("handleFrame/1280x720/virtual_camera_on")
    ->ArgNames({"adjusted", "workers", "host_rule"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 3, 0})
    ->Args({1, 3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_HandleMjpegFrame)
    ->Name("decodeAndHandleFrame/1280x720_mjpeg/virtual_camera_on")
    ->ArgNames({"adjusted", "workers", "host_rule"})
    ->Args({1, 0, 0})
    ->Args({1, 3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const char* kernels = corvane::image::isaName(corvane::image::bestIsa());
    std::fprintf(stderr, "kernels: %s (widest on this processor: %s)\n", kernels,
                 corvane::image::isaName(corvane::image::processorIsa()));
    benchmark::AddCustomContext("kernels", kernels);
    return corvane::bench::runWithMemcpyRow(argc, argv);
}
