#include "app/video/preview_source.h"

#include <cmath>
#include <variant>

namespace corvane {

bool carriesColourStages(const image::ImagePtr& picture) {
    for (const image::Image* node = picture.get(); node != nullptr;) {
        if (std::holds_alternative<image::Image::Filtered>(node->node())) {
            return true;
        }
        const auto* crop = std::get_if<image::Image::Crop>(&node->node());
        node = crop != nullptr ? crop->input.get() : nullptr;
    }
    return false;
}

image::ImagePtr previewSource(image::Context& context, const image::ImagePtr& picture,
                              std::shared_ptr<media::PixelBuffer>& scratch) {
    if (!carriesColourStages(picture)) {
        return picture;
    }
    const image::Rect e = picture->extent();
    if (e.isEmpty() || e.isInfinite() || e.x != std::floor(e.x) || e.y != std::floor(e.y) ||
        e.width != std::floor(e.width) || e.height != std::floor(e.height)) {
        return picture;
    }
    const int w = static_cast<int>(e.width);
    const int h = static_cast<int>(e.height);
    if (!scratch || scratch->width() != w || scratch->height() != h) {
        scratch = media::PixelBuffer::create(w, h);
        if (!scratch) {
            return nullptr;
        }
    }
    if (context.render(picture, *scratch, e, image::ColorSpace::sRGB) != image::RenderResult::ok) {
        return nullptr;
    }
    return image::Image::fromPixelBuffer(scratch)->transformed(
        image::Affine::translation(e.x, e.y));
}

}  // namespace corvane
