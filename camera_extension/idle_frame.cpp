#include "camera_extension/idle_frame.h"

#include <cstring>
#include <new>

#include "platform/graphics/text_line.h"

namespace corvane {

void drawIdleFrame(graphics::BitmapContext& context, int width, int height) {
    const double w = width;
    const double h = height;
    context.fillRect({0, 0, w, h}, kIdleBackgroundColor);
    auto font = graphics::Font::create(kIdleFontName, kIdleFontSizeRatio * h);
    auto line = graphics::TextLine::create(kIdleText, std::move(font), kIdleTextColor);
    if (!line) {
        return;  // the plain background
    }
    // Only the size of the bounds counts, not their origin; the position is the baseline's.
    const graphics::Rect bounds = line->bounds();
    context.setTextPosition({(w - bounds.width) * 0.5, (h - bounds.height) * 0.5});
    context.drawLine(*line);
    context.flush();
}

struct IdlePicture::Cache {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::unique_ptr<std::uint8_t[]> pixels;
    [[nodiscard]] std::size_t size() const {
        return bytesPerRow * static_cast<std::size_t>(height);
    }
};

IdlePicture::IdlePicture() = default;
IdlePicture::~IdlePicture() = default;

bool IdlePicture::render(std::uint8_t* base, int width, int height, std::size_t bytesPerRow) {
    if (!base ||
        !graphics::BitmapContext::accepts(width, height, 8, bytesPerRow,
                                          graphics::kBitmapInfoPremultipliedFirst32Little)) {
        return false;
    }
    if (!cache_ || cache_->width != width || cache_->height != height ||
        cache_->bytesPerRow != bytesPerRow) {
        // The picture covers every pixel opaquely, so drawing it on other memory of the same
        // geometry and copying gives the very bytes that drawing in place would.
        auto cache = std::make_unique<Cache>();
        cache->width = width;
        cache->height = height;
        cache->bytesPerRow = bytesPerRow;
        cache->pixels.reset(new (std::nothrow) std::uint8_t[cache->size()]());
        if (!cache->pixels) {
            return false;
        }
        auto context = graphics::BitmapContext::create(
            cache->pixels.get(), width, height, 8, bytesPerRow, graphics::ColorSpace::deviceRGB,
            graphics::kBitmapInfoPremultipliedFirst32Little);
        if (!context) {
            return false;
        }
        drawIdleFrame(*context, width, height);
        context.reset();
        cache_ = std::move(cache);
    }
    std::memcpy(base, cache_->pixels.get(), cache_->size());
    return true;
}

}  // namespace corvane
