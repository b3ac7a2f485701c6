#include "platform/image/context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "platform/base/thread_annotations.h"
#include "platform/image/color_program.h"
#include "platform/image/kernels.h"
#include "platform/image/render_plan.h"
#include "platform/image/worker_pool.h"

namespace corvane::image {
namespace {

// Renders below this many pixels stay on the caller's thread.
constexpr long kPixelsForWorkers = 1L << 17;
constexpr std::size_t kCachedPrograms = 8;
constexpr double kMaxSide = 16384;

}  // namespace

std::shared_ptr<PreviewSurface> PreviewSurface::create(int width, int height) {
    auto buffer = media::PixelBuffer::create(width, height);
    if (!buffer) {
        return nullptr;
    }
    return std::make_shared<PreviewSurface>(std::move(buffer));
}

struct Context::Impl {
    ContextOptions options;
    std::shared_ptr<const Device> device;
    std::unique_ptr<WorkerPool> pool;
    const Kernels* kernels = &kernelsFor(bestIsa());

    // What large renders of one shape cost one thread per output pixel, smoothed over
    // renders, and whether they share their rows now. Each shape keeps its own, since a
    // small view of a large frame costs far more per output pixel than a frame of its own
    // size, and a preview rendering next to the camera's frames must not decide for them.
    struct Shape {
        int sourceWidth = 0, sourceHeight = 0;  // 0 × 0: no source layer
        int width = 0, height = 0;
        std::size_t stages = 0;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    struct Estimate {
        Shape shape;
        double nanosPerPixel = 0;
        bool sharing = false;
    };
    static constexpr std::size_t kShapes = 8;
    Mutex estimateMutex;
    // Most recently used first.
    std::vector<Estimate> estimates GUARDED_BY(estimateMutex);
    std::atomic<std::uint64_t> shared{0};

    // The shape's estimate, made (unknown, not sharing) when it is new.
    Estimate& estimateFor(const Shape& shape) REQUIRES(estimateMutex) {
        auto it = std::find_if(estimates.begin(), estimates.end(),
                               [&](const Estimate& e) { return e.shape == shape; });
        if (it == estimates.end()) {
            if (estimates.size() == kShapes) {
                estimates.pop_back();
            }
            estimates.insert(estimates.begin(), Estimate{shape});
        } else if (it != estimates.begin()) {
            std::rotate(estimates.begin(), it, it + 1);
        }
        return estimates.front();
    }

    bool shouldShare(const Shape& shape) {
        if (!options.workerBudget) {
            return true;
        }
        LockGuard lock(estimateMutex);
        Estimate& e = estimateFor(shape);
        if (e.nanosPerPixel == 0) {
            return false;  // the first large render of a shape measures on one thread
        }
        const double expected =
            e.nanosPerPixel * static_cast<double>(shape.width) * static_cast<double>(shape.height);
        const auto budget = static_cast<double>(options.workerBudget->count());
        if (!e.sharing && expected > budget) {
            e.sharing = true;
        } else if (e.sharing && expected < 0.75 * budget) {
            e.sharing = false;
        }
        return e.sharing;
    }

    void recordCost(const Shape& shape, double busyNanos) {
        const double sample =
            busyNanos / (static_cast<double>(shape.width) * static_cast<double>(shape.height));
        LockGuard lock(estimateMutex);
        Estimate& e = estimateFor(shape);
        e.nanosPerPixel =
            e.nanosPerPixel == 0 ? sample : e.nanosPerPixel + (sample - e.nanosPerPixel) / 8;
    }

    Mutex cacheMutex;
    // Most recently used first; settings change far less often than frames arrive.
    std::vector<std::shared_ptr<const ColorProgram>> programs GUARDED_BY(cacheMutex);

    std::shared_ptr<const ColorProgram> program(const std::vector<ColorStage>& stages) {
        {
            LockGuard lock(cacheMutex);
            for (auto it = programs.begin(); it != programs.end(); ++it) {
                if ((*it)->requested == stages) {
                    auto found = *it;
                    programs.erase(it);
                    programs.insert(programs.begin(), found);
                    return found;
                }
            }
        }
        auto built = compileColorProgram(stages);
        LockGuard lock(cacheMutex);
        programs.insert(programs.begin(), built);
        if (programs.size() > kCachedPrograms) {
            programs.pop_back();
        }
        return built;
    }

    RenderResult render(const ImagePtr& image, const RenderTarget& target, Rect bounds) {
        if (!image) {
            return RenderResult::noImage;
        }
        bounds.x = std::round(bounds.x);
        bounds.y = std::round(bounds.y);
        bounds.width = std::round(bounds.width);
        bounds.height = std::round(bounds.height);
        if (bounds.isEmpty() || bounds.width > kMaxSide || bounds.height > kMaxSide) {
            return RenderResult::emptyBounds;
        }
        RenderTarget t = target;
        t.width = std::min(t.width, static_cast<int>(bounds.width));
        t.height = std::min(t.height, static_cast<int>(bounds.height));

        std::optional<RenderPlan> plan = makeRenderPlan(*image, bounds, t.width, t.height);
        std::shared_ptr<const ColorProgram> colors;
        const std::uint8_t* sourceBase = nullptr;
        std::optional<media::ScopedPixelLock> sourceLock;
        if (plan && plan->source) {
            sourceLock.emplace(*plan->source->buffer, media::LockFlags::readOnly);
            sourceBase = sourceLock->base();
            if (sourceBase == nullptr) {
                plan.reset();
            } else if (!plan->source->stages.empty()) {
                colors = program(plan->source->stages);
            }
        }
        auto rows = [&](int begin, int end) {
            if (plan) {
                renderPlanRows(*plan, colors.get(), *kernels, sourceBase, t, begin, end);
            } else {
                renderReferenceRows(*image, bounds, t, begin, end);
            }
        };
        const long pixels = static_cast<long>(t.width) * t.height;
        const bool large = pool && pixels >= kPixelsForWorkers;
        Shape shape{0, 0, t.width, t.height, 0};
        if (plan && plan->source) {
            shape.sourceWidth = plan->source->buffer->width();
            shape.sourceHeight = plan->source->buffer->height();
            shape.stages = plan->source->stages.size();
        }
        // The rows' cost as this thread's CPU time, so that a busy machine taking the
        // processor away for a while does not read as a slow render.
        auto cpuNow = [] {
            timespec ts{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
        };
        if (large && shouldShare(shape)) {
            // Several bands per thread, claimed as threads come free, so one late thread
            // does not hold up the frame.
            const int bands = std::min(t.height, 4 * (pool->threadCount() + 1));
            std::atomic<double> busy{0};
            pool->run(bands, [&](int b) {
                const double t0 = cpuNow();
                rows(t.height * b / bands, t.height * (b + 1) / bands);
                busy.fetch_add(cpuNow() - t0, std::memory_order_relaxed);
            });
            shared.fetch_add(1, std::memory_order_relaxed);
            recordCost(shape, busy.load());
        } else {
            const double t0 = large ? cpuNow() : 0;
            rows(0, t.height);
            if (large) {
                recordCost(shape, cpuNow() - t0);
            }
        }
        return RenderResult::ok;
    }
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

std::shared_ptr<Context> Context::withDevice(std::shared_ptr<const Device> device,
                                             ContextOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->device = std::move(device);
    impl->options = std::move(options);
    impl->kernels = &kernelsFor(impl->options.isa.value_or(bestIsa()));
    if (impl->options.workerThreads > 0) {
        impl->pool = std::make_unique<WorkerPool>(impl->options.workerThreads);
    }
    return std::shared_ptr<Context>(new Context(std::move(impl)));
}

std::shared_ptr<Context> Context::withOptions(ContextOptions options) {
    return withDevice(nullptr, std::move(options));
}

const ContextOptions& Context::options() const {
    return impl_->options;
}
const std::shared_ptr<const Device>& Context::device() const {
    return impl_->device;
}
std::uint64_t Context::sharedRenders() const {
    return impl_->shared.load(std::memory_order_relaxed);
}

RenderResult Context::render(const ImagePtr& image, media::PixelBuffer& dst, Rect bounds,
                             ColorSpace) {
    if (!image) {
        return RenderResult::noImage;
    }
    media::ScopedPixelLock lock(dst, media::LockFlags::readWrite);
    if (!lock.locked()) {
        return RenderResult::notWritable;
    }
    return impl_->render(
        image, RenderTarget{lock.base(), dst.bytesPerRow(), dst.width(), dst.height()}, bounds);
}

RenderResult Context::render(const ImagePtr& image, PreviewSurface& dst, Rect bounds,
                             ColorSpace colorSpace) {
    const RenderResult r = render(image, *dst.buffer(), bounds, colorSpace);
    if (r == RenderResult::ok) {
        dst.markRendered();
    }
    return r;
}

std::shared_ptr<const Bitmap> Context::createBitmap(const ImagePtr& image, Rect rect) {
    if (!image || rect.isEmpty() || rect.isInfinite()) {
        return nullptr;
    }
    const double w = std::round(rect.width);
    const double h = std::round(rect.height);
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        return nullptr;
    }
    auto bitmap = std::make_shared<Bitmap>();
    bitmap->width = static_cast<int>(w);
    bitmap->height = static_cast<int>(h);
    bitmap->bytesPerRow = static_cast<std::size_t>(bitmap->width) * 4;
    bitmap->pixels.assign(bitmap->bytesPerRow * static_cast<std::size_t>(bitmap->height), 0);
    const RenderTarget target{bitmap->pixels.data(), bitmap->bytesPerRow, bitmap->width,
                              bitmap->height};
    if (impl_->render(image, target, rect) != RenderResult::ok) {
        return nullptr;
    }
    return bitmap;
}

}  // namespace corvane::image
