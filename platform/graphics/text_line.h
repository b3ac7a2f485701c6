#pragma once
// Fonts and single lines of text laid out for drawing into a BitmapContext.
// A font is asked of fontconfig by its name; when the machine does not have it, a stand-in
// with the same proportions is used (see Font::create), so the same text has nearly the
// same size everywhere.
// Thread: a TextLine is used on the thread that made it (Pango's font maps are per thread).

#include <memory>
#include <string>
#include <string_view>

#include "platform/graphics/bitmap_context.h"

namespace corvane::graphics {

// The family fontconfig offers for `requested`, when that really is the requested family
// (compared without case, spaces or hyphens: "HelveticaNeue" is "Helvetica Neue"); else the
// first of the fallbacks the machine has; else `requested` as it is.
[[nodiscard]] std::string resolveFontFamily(std::string_view requested);

// The stand-in for Helvetica-like fonts the machine lacks: metric-compatible with Helvetica,
// shipped by Debian's fonts-urw-base35.
inline constexpr std::string_view kFallbackFamily = "Nimbus Sans";

class Font {
  public:
    // `size` in pixels (the em height); no transform.
    [[nodiscard]] static std::shared_ptr<const Font> create(std::string_view name, double size);
    [[nodiscard]] const std::string& requestedName() const { return requested_; }
    [[nodiscard]] const std::string& family() const { return family_; }
    [[nodiscard]] double size() const { return size_; }

    Font(std::string requested, std::string family, double size)
        : requested_(std::move(requested)), family_(std::move(family)), size_(size) {}

  private:
    std::string requested_;
    std::string family_;
    double size_;
};

class TextLine {
  public:
    // Null when the text is not valid UTF-8, there is no font or the layout fails.
    [[nodiscard]] static std::unique_ptr<TextLine> create(std::string_view utf8,
                                                          std::shared_ptr<const Font> font,
                                                          const Color& color);
    ~TextLine();
    TextLine(const TextLine&) = delete;
    TextLine& operator=(const TextLine&) = delete;

    // Typographic bounds relative to the baseline origin, y upwards: x 0, y = −descent,
    // width = the advance, height = ascent + descent.
    [[nodiscard]] Rect bounds() const;
    // The box of the inked pixels, same coordinates.
    [[nodiscard]] Rect inkBounds() const;
    [[nodiscard]] const Color& color() const { return color_; }
    [[nodiscard]] const Font& font() const { return *font_; }

    struct Native;
    [[nodiscard]] Native& native() const { return *native_; }
    TextLine(std::unique_ptr<Native> native, std::shared_ptr<const Font> font, const Color& color);

  private:
    std::unique_ptr<Native> native_;
    std::shared_ptr<const Font> font_;
    Color color_;
};

}  // namespace corvane::graphics
