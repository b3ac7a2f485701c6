// The panel's own work per snapshot, against the memcpy of one 1920 x 1080 BGRA frame in the
// same run (x_memcpy: time over the memcpy row's):
//  - snapshot/1280x720: the relay holds a corrected 1280 x 720 camera frame; one sample
//    scales it to 600 wide and makes the bitmap (the colour correction runs in that render,
//    as images are recipes). Kernels pinned: /avx2 (what most users' machines run) and
//    /best (this machine's widest).
//  - repaint/preview: a new snapshot published, then the repaint it causes (the preview
//    and the layers over it); repaint/panel: the whole panel, for comparison.
// Camera frames rotate through more memory than the last-level cache, as a live stream does.
// Qt runs on its offscreen platform.

#include <QApplication>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/ui/panel/control_panel.h"
#include "app/ui/panel/snapshot_preview.h"
#include "app/ui/shell/shell_actions.h"
#include "app/video/color_processor.h"
#include "app/video/snapshot_renderer.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "tests/app/ui/model_rig.h"

namespace corvane {
namespace {

constexpr int kCopyW = 1920;
constexpr int kCopyH = 1080;
double gMemcpyNanos = 0;

std::size_t lastLevelCacheBytes() {
    const long size = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{32} << 20;
}

std::vector<std::shared_ptr<media::PixelBuffer>> cameraFrames(int w, int h) {
    const std::size_t n =
        std::max<std::size_t>(4, 2 * lastLevelCacheBytes() / (std::size_t(w) * h * 4) + 1);
    std::vector<std::shared_ptr<media::PixelBuffer>> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto b = media::PixelBuffer::create(w, h);
        capture::drawTestPattern(*b, {i, i * 33'333'333});
        out.push_back(std::move(b));
    }
    return out;
}

// The memory floor: one 1920 x 1080 BGRA frame copied, source and destination rotating
// through more memory than the last-level cache. Kept in one place so that a shared floor
// routine can replace it.
struct CopyFloor {
    static constexpr std::size_t kFrameBytes = std::size_t(kCopyW) * kCopyH * 4;
    CopyFloor() {
        const std::size_t n = std::max<std::size_t>(2, lastLevelCacheBytes() / kFrameBytes + 1);
        for (std::size_t i = 0; i < n; ++i) {
            src.emplace_back(kFrameBytes, std::uint8_t(i));
            dst.emplace_back(kFrameBytes, std::uint8_t(i + 1));
        }
    }
    void copyOneFrame() {
        const std::size_t k = next++ % src.size();
        std::memcpy(dst[k].data(), src[k].data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    std::vector<std::vector<std::uint8_t>> src, dst;
    std::size_t next = 0;
};

template <class Body>
void timed(benchmark::State& state, Body&& body, bool isMemcpy = false) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
    }
    const double perFrame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (isMemcpy) {
        gMemcpyNanos = perFrame;
    }
    if (gMemcpyNanos > 0) {
        state.counters["x_memcpy"] = perFrame / gMemcpyNanos;
    }
    state.counters["ms_per_frame"] = perFrame / 1e6;
}

void BM_Memcpy(benchmark::State& state) {
    static CopyFloor floor;
    timed(state, [] { floor.copyOneFrame(); }, true);
}

// Corrected camera frames as the model's frame handler leaves them in the relay.
std::vector<image::ImagePtr> correctedFrames() {
    static ColorProcessor processor;
    static const auto buffers = cameraFrames(1280, 720);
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
    auto renderer = SnapshotRenderer::make(relay, loop.makeQueue("main"), loop,
                                           SnapshotRenderer::kDefaultFps,
                                           SnapshotRenderer::kDefaultMaxPixelWidth, isa);
    const auto frames = correctedFrames();
    std::size_t i = 0;
    timed(state, [&] {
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
        nanos += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count();
    }
    const double perFrame =
        nanos / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (gMemcpyNanos > 0) {
        state.counters["x_memcpy"] = perFrame / gMemcpyNanos;
    }
    state.counters["ms_per_frame"] = perFrame / 1e6;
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
    benchmark::RegisterBenchmark("memcpy/1920x1080", BM_Memcpy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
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
