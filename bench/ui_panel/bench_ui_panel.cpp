// The panel's own work per snapshot, against the memory floor every benchmark program shares
// (bench/common: a memcpy of one 1920 x 1080 BGRA frame; x_memcpy is a row's time over it):
//  - snapshot/1280x720: the relay holds a corrected 1280 x 720 camera frame; one sample
//    scales it to 600 wide and makes the bitmap (the colour correction runs in that render,
//    as images are recipes). Kernels pinned: /avx2 (what most users' machines run) and
//    /best (this machine's widest).
//  - repaint/preview: a new snapshot published, then the repaint it causes (the preview
//    and the layers over it); repaint/panel: the whole panel, for comparison.
// Camera frames rotate through more than twice the last-level cache, as a live stream does.
// Qt runs on its offscreen platform.

#include <benchmark/benchmark.h>
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "app/ui/blocks/shell_actions.h"
#include "app/ui/panel/control_panel.h"
#include "app/ui/panel/snapshot_preview.h"
#include "app/video/color_processor.h"
#include "app/video/snapshot_renderer.h"
#include "bench/common/memcpy_floor.h"
#include "bench/common/test_pattern_frames.h"
#include "tests/app/ui/model_rig.h"

namespace corvane {
namespace {

// Corrected camera frames as the model's frame handler leaves them in the relay.
std::vector<image::ImagePtr> correctedFrames() {
    static ColorProcessor processor;
    static const auto buffers = bench::testPatternFrames(1280, 720);
    const ColorSettings away{0.25, 0.4, 0.6, -30};
    std::vector<image::ImagePtr> out;
    for (const auto& b : buffers) {
        out.push_back(processor.process(image::Image::fromPixelBuffer(b), away));
    }
    return out;
}

void BM_Snapshot(benchmark::State& state, std::optional<image::Isa> isa) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto relay = std::make_shared<FrameRelay>();
    auto renderer =
        SnapshotRenderer::make(relay, loop.makeQueue("main"), loop, SnapshotRenderer::kDefaultFps,
                               SnapshotRenderer::kDefaultMaxPixelWidth, isa);
    const auto frames = correctedFrames();
    std::size_t i = 0;
    bench::timedAgainstFloor(state, [&] {
        relay->setImage(frames[i++ % frames.size()]);
        renderer->sample();
        loop.runUntilIdle();  // the render on the snapshot queue, then its publication
    });
    if (!renderer->frame() || renderer->frame()->width != 600) {
        state.SkipWithError("no 600-wide snapshot");
    }
}

class NoShell final : public ui::ShellActions {
  public:
    void openPreviewWindow() override {}
    void closePreviewWindow() override {}
    void closeMenuBarPanel() override {}
    bool openMenuBarPanel() override { return false; }
    void quit() override {}
};

void BM_Repaint(benchmark::State& state, bool wholePanel) {
    ui::testing::ModelRig rig;
    auto model = rig.makeModel();
    NoShell shell;
    ui::ControlPanel panel(model, shell, rig.main_, rig.loop_);
    panel.show();
    QCoreApplication::processEvents();
    rig.loop_.runUntilIdle();
    auto& renderer = *panel.snapshotRenderer();
    const auto frames = correctedFrames();
    std::size_t i = 0;
    // The snapshots come from the relay as in the panel, rendered outside the timing.
    auto publishNext = [&] {
        model->frameRelay().setImage(frames[i++ % frames.size()]);
        renderer.sample();
        rig.loop_.runUntilIdle();
    };
    publishNext();
    bench::refreshFloor();
    double nanos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        publishNext();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (wholePanel) {
            panel.repaint();
        } else {
            panel.snapshotPreview()->repaint();
        }
        nanos +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    const double perFrame =
        nanos / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    bench::reportAgainstFloor(state, perFrame);
    panel.hide();
    QCoreApplication::processEvents();
    rig.loop_.runUntilIdle();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    QApplication app(argc, argv);
    using namespace corvane;
    (void)bench::memcpyFloorNanos();  // measured before any row, untimed
    bench::registerMemcpyRow();
    benchmark::RegisterBenchmark("snapshot/1280x720/avx2", BM_Snapshot, image::Isa::avx2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("snapshot/1280x720/best", BM_Snapshot, std::nullopt)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("repaint/preview", BM_Repaint, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("repaint/panel", BM_Repaint, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
