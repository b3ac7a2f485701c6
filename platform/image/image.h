#pragma once
// Images are immutable recipes: a source pixel buffer, a constant colour, or an operation
// (transform, crop, composite, colour stage) on other images. Nothing is computed until a
// Context renders the recipe; making an image never touches pixels.
// Thread: any thread; an image never changes once made. The pixels of a source buffer must
// not change while an image of it may still be rendered.

#include <memory>
#include <variant>

#include "platform/image/color_math.h"
#include "platform/image/geometry.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::image {

// A colour by sRGB-encoded components in 0...1 and alpha (not premultiplied).
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    [[nodiscard]] static Color rgb(double r, double g, double b) { return {r, g, b, 1}; }
    [[nodiscard]] static Color black() { return {0, 0, 0, 1}; }
    friend bool operator==(const Color&, const Color&) = default;
};

enum class ColorSpace { sRGB };

class Image;
using ImagePtr = std::shared_ptr<const Image>;

class Image : public std::enable_shared_from_this<Image> {
  public:
    struct Source {
        std::shared_ptr<media::PixelBuffer> buffer;
    };
    struct Constant {
        Color color;
    };
    struct Transform {
        ImagePtr input;
        Affine transform;
    };
    struct Crop {
        ImagePtr input;
        Rect rect;
    };
    struct Composite {
        ImagePtr foreground;
        ImagePtr background;
    };
    struct Filtered {
        ImagePtr input;
        ColorStage stage;
    };
    using Node = std::variant<Source, Constant, Transform, Crop, Composite, Filtered>;

    // The buffer is held, not copied; its extent is (0, 0, width, height). Null for a null
    // buffer.
    [[nodiscard]] static ImagePtr fromPixelBuffer(std::shared_ptr<media::PixelBuffer> buffer);
    // Unbounded extent; crop it before rendering.
    [[nodiscard]] static ImagePtr constantColor(Color color);
    // A colour stage on `input`; the extent stays the input's.
    [[nodiscard]] static ImagePtr filtered(ImagePtr input, ColorStage stage);

    [[nodiscard]] Rect extent() const { return extent_; }
    [[nodiscard]] const Node& node() const { return node_; }

    [[nodiscard]] ImagePtr transformed(const Affine& transform) const;
    [[nodiscard]] ImagePtr cropped(const Rect& rect) const;
    // This image drawn over `background` (source over).
    [[nodiscard]] ImagePtr compositedOver(const ImagePtr& background) const;

    Image(Node node, Rect extent) : node_(std::move(node)), extent_(extent) {}

  private:
    Node node_;
    Rect extent_;
};

}  // namespace corvane::image
