#pragma once
// The mailbox between the frame callback and the previews: the newest corrected image and
// nothing else (no queue, no history). The image is either a recipe that still carries its
// colour stages, or pixels already corrected (the virtual camera's frame, placed back over
// the picture), which a preview only scales. One writer (the video queue), several readers
// (the main thread); each reader gets its own counted reference, usable after the lock is
// gone.
// Thread: any thread.

#include <memory>

#include "platform/base/thread_annotations.h"

namespace corvane::image {
class Image;
}  // namespace corvane::image

namespace corvane {

class FrameRelay {
  public:
    using ImagePtr = std::shared_ptr<const image::Image>;

    // The newest image, or null before the first frame and after a clear.
    [[nodiscard]] ImagePtr image() const;
    // The recipe the newest image was made from, whose source is the camera's frame: the
    // image itself where that is the recipe (what Auto reads the camera from).
    [[nodiscard]] ImagePtr recipe() const;
    // Replaces the image (and its recipe, when it is pixels made from one); null clears the
    // relay. True when the relay held none before: the writes are ordered by the lock, so
    // every empty-to-picture change is told once.
    bool setImage(ImagePtr image, ImagePtr recipe = nullptr);

  private:
    mutable Mutex lock_;
    ImagePtr image_ GUARDED_BY(lock_);
    ImagePtr recipe_ GUARDED_BY(lock_);
};

}  // namespace corvane
