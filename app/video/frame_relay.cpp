#include "app/video/frame_relay.h"

#include <utility>

namespace corvane {

FrameRelay::ImagePtr FrameRelay::image() const {
    LockGuard guard(lock_);
    return image_;
}

FrameRelay::ImagePtr FrameRelay::recipe() const {
    LockGuard guard(lock_);
    return recipe_ ? recipe_ : image_;
}

bool FrameRelay::setImage(ImagePtr image, ImagePtr recipe) {
    ImagePtr previous;
    ImagePtr previousRecipe;
    {
        LockGuard guard(lock_);
        previous = std::exchange(image_, std::move(image));
        previousRecipe = std::exchange(recipe_, image_ ? std::move(recipe) : nullptr);
    }
    // The old images are released outside the lock, so a reader never waits for a free.
    return previous == nullptr;
}

}  // namespace corvane
