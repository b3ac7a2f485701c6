#include "app/video/frame_relay.h"

#include <utility>

namespace corvane {

FrameRelay::ImagePtr FrameRelay::image() const {
    LockGuard guard(lock_);
    return _image;
}

bool FrameRelay::setImage(ImagePtr image) {
    ImagePtr previous;
    {
        LockGuard guard(lock_);
        previous = std::exchange(_image, std::move(image));
    }
    // The old image is released outside the lock, so a reader never waits for a free.
    return previous == nullptr;
}

}  // namespace corvane
