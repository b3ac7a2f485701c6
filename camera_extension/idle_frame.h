#pragma once
// The idle picture: a dark frame with one centred line of grey text, shown while nobody
// feeds the virtual camera. drawIdleFrame draws it into any bitmap context; IdlePicture
// draws it once per geometry and copies it into each idle buffer, so that a tick costs
// about one memcpy of a frame.
// Thread: drawIdleFrame on any thread; an IdlePicture on one thread (the idle timer queue).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/graphics/bitmap_context.h"

namespace corvane {

// Generic RGB; with alpha 1 the bytes are B, G, R, A = 20, 18, 18, 255 and 148, 140, 140, 255.
inline constexpr graphics::Color kIdleBackgroundColor{0.07, 0.07, 0.08, 1.0};
inline constexpr graphics::Color kIdleTextColor{0.55, 0.55, 0.58, 1.0};
inline constexpr std::string_view kIdleFontName = "HelveticaNeue";
inline constexpr double kIdleFontSizeRatio = 0.045;  // of the frame height: 48.6 at 1080
// The dash is U+2014 EM DASH, written out in UTF-8.
inline constexpr std::string_view kIdleText = "Corvane \xE2\x80\x94 open the app to start";

// In the context's own coordinates (origin bottom left): fills (0, 0, width, height) with
// the background, then draws the text with its baseline origin at
// ((width − line width) / 2, (height − line height) / 2).
void drawIdleFrame(graphics::BitmapContext& context, int width, int height);

class IdlePicture {
  public:
    IdlePicture();
    ~IdlePicture();
    IdlePicture(const IdlePicture&) = delete;
    IdlePicture& operator=(const IdlePicture&) = delete;

    // Makes `base` hold exactly what drawIdleFrame would draw there. False, with the memory
    // untouched, when no bitmap context can be made for this geometry.
    bool render(std::uint8_t* base, int width, int height, std::size_t bytesPerRow);

  private:
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

}  // namespace corvane
