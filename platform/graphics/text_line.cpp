#include "platform/graphics/text_line.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/graphics/native.h"

namespace corvane::graphics {
namespace {

std::string normalised(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != ' ' && c != '-') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// The family fontconfig would use for `family`, if it really has that family (fontconfig
// always answers with something, often an unrelated default).
std::optional<std::string> installedFamily(std::string_view family) {
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) {
        return std::nullopt;
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    FcChar8* matched = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &matched) == FcResultMatch; ++i) {
        const std::string candidate(reinterpret_cast<const char*>(matched));
        if (normalised(candidate) == normalised(family)) {
            found = candidate;
            break;
        }
    }
    FcPatternDestroy(match);
    return found;
}

}  // namespace

std::string resolveFontFamily(std::string_view requested) {
    if (auto family = installedFamily(requested)) {
        return *family;
    }
    if (auto family = installedFamily(kFallbackFamily)) {
        return *family;
    }
    return std::string(requested);
}

std::shared_ptr<const Font> Font::create(std::string_view name, double size) {
    if (!(size > 0)) {
        return nullptr;
    }
    return std::make_shared<const Font>(std::string(name), resolveFontFamily(name), size);
}

std::unique_ptr<TextLine> TextLine::create(std::string_view utf8, std::shared_ptr<const Font> font,
                                           const Color& color) {
    if (!font || !g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) {
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    // The default font map is per thread, as the header says.
    native->context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    if (!native->context) {
        return nullptr;
    }
    cairo_font_options_t* options = cairo_font_options_create();
    applyFontOptions(options);
    pango_cairo_context_set_font_options(native->context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(native->context, FALSE);

    native->layout = pango_layout_new(native->context);
    if (!native->layout) {
        return nullptr;
    }
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font->family().c_str());
    pango_font_description_set_absolute_size(description, font->size() * PANGO_SCALE);
    pango_layout_set_font_description(native->layout, description);
    pango_font_description_free(description);
    pango_layout_set_single_paragraph_mode(native->layout, TRUE);
    pango_layout_set_text(native->layout, utf8.data(), static_cast<int>(utf8.size()));
    if (pango_layout_get_line_count(native->layout) < 1) {
        return nullptr;
    }
    return std::make_unique<TextLine>(std::move(native), std::move(font), color);
}

TextLine::TextLine(std::unique_ptr<Native> native, std::shared_ptr<const Font> font,
                   const Color& color)
    : native_(std::move(native)), font_(std::move(font)), color_(color) {}

TextLine::~TextLine() = default;

namespace {

// Pango rectangles are in Pango units, relative to the baseline with y downwards.
Rect fromPango(const PangoRectangle& r) {
    const double scale = PANGO_SCALE;
    return Rect{r.x / scale, -(r.y + r.height) / scale, r.width / scale, r.height / scale};
}

}  // namespace

Rect TextLine::bounds() const {
    PangoRectangle logical{};
    pango_layout_line_get_extents(pango_layout_get_line_readonly(native_->layout, 0), nullptr,
                                  &logical);
    Rect r = fromPango(logical);
    r.x = 0;
    return r;
}

Rect TextLine::inkBounds() const {
    PangoRectangle ink{};
    pango_layout_line_get_extents(pango_layout_get_line_readonly(native_->layout, 0), &ink,
                                  nullptr);
    return fromPango(ink);
}

}  // namespace corvane::graphics
