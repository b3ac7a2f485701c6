#pragma once
// The rendering context: turns an image recipe into BGRA pixels, into a pixel buffer, a
// preview surface or a bitmap. A context is made once and kept; it holds its options, the
// optional "device" it is bound to, compiled colour programs and a small worker pool that
// shares the rows of large renders.
// Thread: any thread; renders from several threads may run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/kernels.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::image {

// The stand-in for a GPU device. On Linux the renderer runs on the CPU; a device only
// names what the context was bound to.
struct Device {
    std::string name;
};

struct ContextOptions {
    bool cacheIntermediates = true;  // accepted for fidelity; the renderer keeps none
    std::optional<std::string> name;
    // Threads besides the caller's that share the rows of a large render (0: none).
    int workerThreads = 0;
    // With workers: a large render shares its rows only when one thread is expected to take
    // longer than this, expected from what earlier large renders of the same shape (source
    // and output sizes, colour stages) cost per pixel (the CPU time of their rows, summed
    // over the threads). Back to one thread below three quarters of it. None: every large
    // render shares.
    std::optional<std::chrono::nanoseconds> workerBudget;
    // The row kernels' instruction set; by default the best this processor has. Tests and
    // benchmarks pin it.
    std::optional<Isa> isa;
};

// A BGRA image that a view draws (the stand-in for a GPU texture). Rendering into it
// replaces its pixels and bumps its generation. One thread at a time (the view's).
class PreviewSurface {
  public:
    [[nodiscard]] static std::shared_ptr<PreviewSurface> create(int width, int height);
    [[nodiscard]] int width() const { return buffer_->width(); }
    [[nodiscard]] int height() const { return buffer_->height(); }
    [[nodiscard]] const std::shared_ptr<media::PixelBuffer>& buffer() const { return buffer_; }
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    void markRendered() { ++generation_; }

    explicit PreviewSurface(std::shared_ptr<media::PixelBuffer> buffer)
        : buffer_(std::move(buffer)) {}

  private:
    std::shared_ptr<media::PixelBuffer> buffer_;
    std::uint64_t generation_ = 0;
};

// Premultiplied BGRA, top row first.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;
};

enum class RenderResult { ok, noImage, emptyBounds, notWritable };

class Context {
  public:
    [[nodiscard]] static std::shared_ptr<Context> withDevice(std::shared_ptr<const Device> device,
                                                             ContextOptions options);
    [[nodiscard]] static std::shared_ptr<Context> withOptions(ContextOptions options);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    [[nodiscard]] const ContextOptions& options() const;
    // Null for a context made with options only.
    [[nodiscard]] const std::shared_ptr<const Device>& device() const;
    // The renders so far whose rows the workers shared.
    [[nodiscard]] std::uint64_t sharedRenders() const;

    // Renders `bounds` (image space) 1:1 into `dst`, its top-left pixel at the bounds'
    // top-left corner; pixels where the image is empty become transparent black. Bounds are
    // taken in whole pixels. sRGB is the only output space.
    [[nodiscard]] RenderResult render(const ImagePtr& image, media::PixelBuffer& dst, Rect bounds,
                                      ColorSpace colorSpace);
    [[nodiscard]] RenderResult render(const ImagePtr& image, PreviewSurface& dst, Rect bounds,
                                      ColorSpace colorSpace);
    // A bitmap of `rect`; null when there is no image or the rectangle is empty, infinite or
    // larger than 16384 pixels a side.
    [[nodiscard]] std::shared_ptr<const Bitmap> createBitmap(const ImagePtr& image, Rect rect);

    struct Impl;

  private:
    explicit Context(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::image
