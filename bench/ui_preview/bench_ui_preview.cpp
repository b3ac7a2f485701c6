// One redraw of the live preview: a 1280 x 720 camera frame with adjusted settings, fitted
// and rendered at the view's size in device pixels (720 x 405, the default window's preview,
// and 1920 x 1080, a maximised one), then shown on a raster surface as the fallback view
// does (an opaque frame copied one to one). The relay holds either the corrected recipe
// (the virtual camera off: the preview corrects at the camera's size, then scales) or the
// virtual camera's 1920 x 1080 frame placed back over the picture (on: a scale only). Next to it
// the memory floor every benchmark program shares (bench/common: a memcpy of one 1920 x 1080
// frame). Each row reports x_memcpy, its time per redraw over that floor. Buffers rotate through
// more than twice the last-level cache, as a live stream does. The renderer's kernels are pinned
// per row: avx2 is what most users' machines run.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "app/video/color_processor.h"
#include "app/video/live_preview.h"
#include "bench/common/bench_main.h"
#include "bench/common/memcpy_floor.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane {
namespace {

constexpr int kCameraW = 1280;
constexpr int kCameraH = 720;
const ColorSettings kAdjusted{0.3, 0.4, 0.5, 20};

struct Frames {
    std::vector<std::shared_ptr<media::PixelBuffer>> buffers;
    std::size_t next = 0;
    std::shared_ptr<media::PixelBuffer> take() {
        auto b = buffers[next];
        next = (next + 1) % buffers.size();
        return b;
    }
};

Frames& framesOf(int w, int h) {
    static std::map<std::pair<int, int>, Frames> all;
    auto [it, made] = all.try_emplace({w, h});
    if (made) {
        const int n = bench::rotationLength(static_cast<std::size_t>(w) * h * 4);
        for (int i = 0; i < n; ++i) {
            auto b = media::PixelBuffer::create(w, h);
            media::ScopedPixelLock lock(*b, media::LockFlags::readWrite);
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row = lock.base() + static_cast<std::size_t>(y) * b->bytesPerRow();
                for (int x = 0; x < w; ++x) {
                    row[x * 4 + 0] = static_cast<std::uint8_t>(40 + x * 160 / w + i);
                    row[x * 4 + 1] = static_cast<std::uint8_t>(60 + y * 150 / h);
                    row[x * 4 + 2] = static_cast<std::uint8_t>(200 - (x + y) * 150 / (w + h));
                    row[x * 4 + 3] = 255;
                }
            }
            it->second.buffers.push_back(std::move(b));
        }
    }
    return it->second;
}

// The app's context has three helpers besides the rendering thread (threads = 4); the
// single-thread rows show the work itself, free of the helpers' wake-ups. Kernels pinned.
enum class Relayed { recipe, sentFrame };

void BM_Redraw(benchmark::State& state, int viewW, int viewH, image::Isa isa, bool present,
               int threads, bool adjusted = true, Relayed relayed = Relayed::recipe) {
    image::ContextOptions options;
    options.cacheIntermediates = false;
    options.workerThreads = threads - 1;
    options.isa = isa;
    const std::shared_ptr<image::Context> context = image::Context::withOptions(options);
    ColorProcessorOptions processorOptions;
    processorOptions.workerThreads = 0;
    ColorProcessor processor(processorOptions);  // only its filters: the recipe
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    FrameRelay relay;
    LivePreview preview(relay, context, loop.makeQueue("main"), std::make_shared<log::MemorySink>(),
                        {[&] {
                             return std::optional<DrawableSize>({viewW, viewH});
                         },
                         {}});
    Frames& camera = framesOf(kCameraW, kCameraH);
    Frames& sent = framesOf(1920, 1080);
    QImage backingStore(viewW, viewH, QImage::Format_RGB32);
    backingStore.fill(Qt::black);
    bench::timedAgainstFloor(state, [&] {
        // As the video queue leaves it: a new corrected recipe, or the frame it sent.
        if (relayed == Relayed::sentFrame) {
            relay.setImage(
                unfill(image::Image::fromPixelBuffer(sent.take()), {0, 0, kCameraW, kCameraH}));
        } else {
            relay.setImage(processor.process(image::Image::fromPixelBuffer(camera.take()),
                                             adjusted ? kAdjusted : ColorSettings{}));
        }
        if (!preview.draw()) {
            state.SkipWithError("draw failed");
            return;
        }
        if (present) {
            const image::PreviewSurface& s = *preview.surface();
            media::ScopedPixelLock lock(*s.buffer(), media::LockFlags::readOnly);
            const QImage frame(lock.base(), s.width(), s.height(),
                               static_cast<qsizetype>(s.buffer()->bytesPerRow()),
                               QImage::Format_RGB32);
            QPainter painter(&backingStore);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(0, 0, frame);
        }
        benchmark::ClobberMemory();
    });
}

#define REDRAW_ROW(name, ...) \
    BENCHMARK_CAPTURE(BM_Redraw, name, __VA_ARGS__)->Unit(benchmark::kMicrosecond)->UseRealTime()
REDRAW_ROW(720x405_avx2_4threads, 720, 405, image::Isa::avx2, false, 4);
REDRAW_ROW(720x405_avx2_1thread, 720, 405, image::Isa::avx2, false, 1);
REDRAW_ROW(720x405_avx2_4threads_raster_present, 720, 405, image::Isa::avx2, true, 4);
REDRAW_ROW(1920x1080_avx2_4threads, 1920, 1080, image::Isa::avx2, false, 4);
REDRAW_ROW(1920x1080_avx2_1thread, 1920, 1080, image::Isa::avx2, false, 1);
REDRAW_ROW(1920x1080_avx2_4threads_raster_present, 1920, 1080, image::Isa::avx2, true, 4);
// The virtual camera on: its frame, already corrected, scaled to the view.
REDRAW_ROW(720x405_avx2_4threads_sent_frame, 720, 405, image::Isa::avx2, false, 4, true,
           Relayed::sentFrame);
REDRAW_ROW(720x405_avx2_1thread_sent_frame, 720, 405, image::Isa::avx2, false, 1, true,
           Relayed::sentFrame);
REDRAW_ROW(720x405_avx2_4threads_sent_frame_raster_present, 720, 405, image::Isa::avx2, true, 4,
           true, Relayed::sentFrame);
// Neutral settings: the scaling alone, for comparison.
REDRAW_ROW(720x405_avx2_1thread_neutral, 720, 405, image::Isa::avx2, false, 1, false);
REDRAW_ROW(720x405_avx512_1thread, 720, 405, image::Isa::avx512, false, 1);
REDRAW_ROW(1920x1080_avx512_1thread, 1920, 1080, image::Isa::avx512, false, 1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    return corvane::bench::runWithMemcpyRow(argc, argv);
}
