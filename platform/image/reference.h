#pragma once
// The plain floating-point definition of what a recipe looks like: slow, obviously right,
// and the yardstick of the fast renderer (Context). Every rule of the engine's arithmetic
// is here:
// - a source samples its stored (sRGB-encoded, premultiplied) values bilinearly at pixel
//   centres, the neighbours clamped to the buffer's edge; a point outside the buffer's
//   extent is transparent, so edges stay sharp;
// - transforms and crops move and clip; a crop keeps the points inside its rectangle
//   (left and bottom edges inclusive);
// - a colour stage takes the value at the point, decodes sRGB to linear light, applies the
//   stage (color_math.h) and encodes again, without clamping; alpha is kept, a transparent
//   point stays transparent;
// - composite is source over on premultiplied encoded values;
// - the output is clamped to 0...1 and scaled to 0...255.
// Thread: any thread.

#include <vector>

#include "platform/image/image.h"

namespace corvane::image {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

// The image's value at an image-space point (premultiplied, encoded, not clamped).
[[nodiscard]] Rgba referenceSample(const Image& image, Point p);

// `bounds` rendered 1:1 into width x height pixels as unrounded BGRA floats in 0...255,
// top row first; pixels beyond `bounds` are transparent.
[[nodiscard]] std::vector<float> referenceRender(const ImagePtr& image, int width, int height,
                                                 Rect bounds);

}  // namespace corvane::image
