#pragma once
// The plain floating-point definition of what a recipe looks like: slow, obviously right,
// and the yardstick of the fast renderer (Context). Every rule of the engine's arithmetic
// is here:
// - colour stages act on the pixels of the source below them, whatever transforms and
//   crops lie between: a pixel (stored sRGB-encoded and premultiplied) is unpremultiplied,
//   decoded to linear light, put through the stages in order (color_math.h), encoded,
//   clamped to 0...1, premultiplied again and rounded to 8 bits;
// - a source is sampled bilinearly between the centres of those corrected pixels, the
//   neighbours clamped to the buffer's edge; a point outside the buffer's extent is
//   transparent, so edges stay sharp;
// - transforms move, crops keep the points inside their rectangle (left and bottom edges
//   inclusive);
// - a constant colour, or a composite, under a colour stage is corrected point by point;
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
