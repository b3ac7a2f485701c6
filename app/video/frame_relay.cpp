#include "app/video/frame_relay.h"

#include <utility>

namespace corvane {

FrameRelay::ImagePtr FrameRelay::image() const {
    LockGuard guard(lock_);
    return _image;
}

FrameRelay::ImagePtr FrameRelay::recipe() const {
    LockGuard guard(lock_);
    return _recipe ? _recipe : _image;
}

bool FrameRelay::setImage(ImagePtr image, ImagePtr recipe) {
    ImagePtr previous;
    ImagePtr previousRecipe;
    {
        LockGuard guard(lock_);
        previous = std::exchange(_image, std::move(image));
        previousRecipe = std::exchange(_recipe, _image ? std::move(recipe) : nullptr);
    }
    // The old images are released outside the lock, so a reader never waits for a free.
    return previous == nullptr;
}

}  // namespace corvane
