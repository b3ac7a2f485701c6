#pragma once
// The fast renderer's plan: a recipe reduced to at most one source layer (an axis-aligned
// scale and offset from output pixels to source pixels, a clip, a colour chain) over at
// most one constant-colour layer, both clipped to pixel rectangles of the output. Recipes
// of another shape are rendered with the reference arithmetic instead.
// Thread: a plan is built and used by one render; its parts are read by the render's
// helpers.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/color_program.h"
#include "platform/image/image.h"

namespace corvane::image {

// Output pixel rectangle [x0, x1) x [y0, y1), rows counted from the top.
struct PixelSpan {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    [[nodiscard]] bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
};

struct SourceLayer {
    std::shared_ptr<media::PixelBuffer> buffer;
    // Source pixel coordinate of output pixel i is scaleX * i + offsetX (column), and of
    // row j is scaleY * j + offsetY (row from the top); the centres of source pixels are
    // at whole numbers.
    double scaleX = 1, offsetX = 0, scaleY = 1, offsetY = 0;
    PixelSpan span;
    std::vector<ColorStage> stages;  // application order
};

struct ConstantLayer {
    std::uint8_t bgra[4] = {0, 0, 0, 0};  // premultiplied
    PixelSpan span;
};

struct RenderPlan {
    std::optional<SourceLayer> source;
    std::optional<ConstantLayer> background;
};

// Null when the recipe does not fit the fast shape.
[[nodiscard]] std::optional<RenderPlan> makeRenderPlan(const Image& image, Rect bounds, int width,
                                                       int height);

struct RenderTarget {
    std::uint8_t* base = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
};

struct Kernels;
// Renders rows [rowBegin, rowEnd) of the plan into the target. `program` is the compiled
// colour chain of the source layer (may be null when there is none).
void renderPlanRows(const RenderPlan& plan, const ColorProgram* program, const Kernels& kernels,
                    const std::uint8_t* sourceBase, const RenderTarget& target, int rowBegin,
                    int rowEnd);

// The reference arithmetic, rounded, for rows [rowBegin, rowEnd).
void renderReferenceRows(const Image& image, Rect bounds, const RenderTarget& target, int rowBegin,
                         int rowEnd);

}  // namespace corvane::image
