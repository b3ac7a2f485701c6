#pragma once
// A drawing context on memory the caller owns (a locked pixel buffer, a bitmap): rectangles
// and text lines in the context's own coordinates, origin at the bottom left, y upwards, one
// unit per pixel. Lives no longer than the memory it draws on.
// Thread: one thread at a time per context; contexts on different memory are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/geometry.h"

namespace corvane::graphics {

using corvane::Point;
using corvane::Rect;

// A colour in generic RGB, each component 0...1. There is no colour management here: the
// device RGB of our bitmaps is taken to be the same space, so a component c is written as
// the byte round(c × 255), premultiplied by alpha (alpha 1 leaves it as it is).
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

// The byte that a colour component becomes in the bitmap.
[[nodiscard]] std::uint8_t componentByte(double component);

enum class ColorSpace { deviceRGB };

// 32 bits per pixel, alpha premultiplied and stored first in a little-endian word: B, G, R, A
// in memory, the layout of a BGRA pixel buffer.
inline constexpr std::uint32_t kBitmapInfoPremultipliedFirst32Little = 0x2002;

class TextLine;

class BitmapContext {
  public:
    // Null unless the geometry is positive, bitsPerComponent is 8, bitmapInfo is
    // kBitmapInfoPremultipliedFirst32Little and bytesPerRow holds a row of 4-byte pixels
    // (a multiple of 4).
    [[nodiscard]] static std::unique_ptr<BitmapContext> create(std::uint8_t* data, int width,
                                                               int height, int bitsPerComponent,
                                                               std::size_t bytesPerRow,
                                                               ColorSpace colorSpace,
                                                               std::uint32_t bitmapInfo);
    // Whether create() would accept this geometry and layout (for any non-null memory).
    [[nodiscard]] static bool accepts(int width, int height, int bitsPerComponent,
                                      std::size_t bytesPerRow, std::uint32_t bitmapInfo);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }

    void fillRect(const Rect& rect, const Color& color);
    // The baseline origin of the next line drawn.
    void setTextPosition(Point position) { textPosition_ = position; }
    [[nodiscard]] Point textPosition() const { return textPosition_; }
    void drawLine(const TextLine& line);
    // Makes every drawing so far visible in the memory.
    void flush();

    // Writes the bitmap as a PNG file (for people to look at); false on failure.
    [[nodiscard]] bool writePng(const std::string& path);

    struct Native;
    BitmapContext(std::unique_ptr<Native> native, int width, int height);

  private:
    std::unique_ptr<Native> native_;
    const int width_;
    const int height_;
    Point textPosition_;
};

}  // namespace corvane::graphics
