#pragma once
// What the previews scale to their size: the relay's picture with its colour done at the
// picture's own resolution. A recipe that still carries colour stages is corrected pixel
// for pixel of the camera first, so that the scale afterwards gives what the virtual
// camera's frame scaled to the view gives (on a camera's grain as on smooth pictures);
// pixels already corrected (the virtual camera's frame, which the pipeline leaves in the
// relay while it sends) cost only the scale.
// Thread: any thread; one scratch per thread.

#include <memory>

#include "platform/image/context.h"
#include "platform/image/image.h"
#include "platform/media/pixel_buffer.h"

namespace corvane {

// Whether `picture`'s recipe applies colour stages (above its crops).
[[nodiscard]] bool carriesColourStages(const image::ImagePtr& picture);

// `picture` corrected at its own size into `scratch` (made or remade when its size does not
// fit) and placed over the picture's extent; the picture itself when it carries no colour
// stages or has no whole-pixel extent. Null when the correction cannot be rendered.
[[nodiscard]] image::ImagePtr previewSource(image::Context& context, const image::ImagePtr& picture,
                                            std::shared_ptr<media::PixelBuffer>& scratch);

}  // namespace corvane
