// The host's per-frame path with the virtual camera on: AppModel::handleFrame on a
// 1280 x 720 camera frame (correction, relay, cover scale to 1920 x 1080, render into a
// pool buffer, send), next to the program's memcpy floor of one 1920 x 1080 BGRA output
// frame (bench/common). Inputs rotate through more memory than the last-level cache, as a live stream
// does. The camera system is the in-process one with the real extension consuming.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "app/core/app_model.h"
#include "bench/common/bench_main.h"
#include "bench/common/memcpy_floor.h"
#include "bench/common/test_pattern_frames.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/sysext/scripted/scripted_manager.h"

namespace corvane {
namespace {

constexpr int kOutW = 1920;
constexpr int kOutH = 1080;
void BM_HandleFrame(benchmark::State& state) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto logs = std::make_shared<log::MemorySink>();
    cmio::InProcessCameraSystem system(loop.makeQueue("framework"));
    ExtensionContext context{loop, clock, logs, [](const std::string&) {}};
    auto extension = OstrelProviderSource::make(system, context);
    system.startService(extension->provider());
    auto preferences = defaults::makeMemoryPreferences();

    AppModelEnvironment env;
    env.mainQueue = loop.makeQueue("main");
    env.queues = &loop;
    env.clock = &clock;
    env.logSink = logs;
    env.preferences = preferences.get();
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
    auto inputs = bench::testPatternFrames(1280, 720);
    std::size_t i = 0;
    const auto sentBefore = model->framesOut();
    bench::timedAgainstFloor(state, [&] {
        model->handleFrame(inputs[i]);
        i = (i + 1) % inputs.size();
        clock.advance(std::chrono::milliseconds(33));
        loop.runUntilIdle();  // the extension consumes the frame and the buffer returns
    });
    state.counters["shared_renders"] =
        static_cast<double>(model->processor().ciContext().sharedRenders()) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["sent"] = static_cast<double>(model->framesOut() - sentBefore) /
                             static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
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

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    return corvane::bench::runWithMemcpyRow(argc, argv);
}
