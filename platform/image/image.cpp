#include "platform/image/image.h"

namespace corvane::image {

ImagePtr Image::fromPixelBuffer(std::shared_ptr<media::PixelBuffer> buffer) {
    if (!buffer) {
        return nullptr;
    }
    const Rect extent{0, 0, static_cast<double>(buffer->width()),
                      static_cast<double>(buffer->height())};
    return std::make_shared<const Image>(Source{std::move(buffer)}, extent);
}

ImagePtr Image::constantColor(Color color) {
    return std::make_shared<const Image>(Constant{color}, Rect::infinite());
}

ImagePtr Image::filtered(ImagePtr input, ColorStage stage) {
    if (!input) {
        return nullptr;
    }
    const Rect extent = input->extent();
    return std::make_shared<const Image>(Filtered{std::move(input), stage}, extent);
}

ImagePtr Image::transformed(const Affine& transform) const {
    return std::make_shared<const Image>(Transform{shared_from_this(), transform},
                                         transform.apply(extent_));
}

ImagePtr Image::cropped(const Rect& rect) const {
    return std::make_shared<const Image>(Crop{shared_from_this(), rect},
                                         extent_.intersection(rect));
}

ImagePtr Image::compositedOver(const ImagePtr& background) const {
    const Rect extent = background ? extent_.unionWith(background->extent()) : extent_;
    return std::make_shared<const Image>(Composite{shared_from_this(), background}, extent);
}

}  // namespace corvane::image
