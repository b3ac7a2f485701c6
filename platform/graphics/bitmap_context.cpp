#include "platform/graphics/bitmap_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/graphics/native.h"

namespace corvane::graphics {
namespace {

// Cairo keeps 16 bits per component and writes the top 8 of them (c × 65536, truncated,
// then shifted right by 8). Handing it byte ÷ 255 makes that land exactly on
// round(c × 255), the byte the caller was promised.
double quantised(double component) {
    return componentByte(component) / 255.0;
}

void setSource(cairo_t* cr, const Color& color) {
    cairo_set_source_rgba(cr, quantised(color.red), quantised(color.green), quantised(color.blue),
                          quantised(color.alpha));
}

}  // namespace

std::uint8_t componentByte(double component) {
    const double c = std::clamp(std::isnan(component) ? 0.0 : component, 0.0, 1.0);
    return static_cast<std::uint8_t>(std::lround(c * 255.0));
}

bool BitmapContext::accepts(int width, int height, int bitsPerComponent, std::size_t bytesPerRow,
                            std::uint32_t bitmapInfo) {
    return width > 0 && height > 0 && bitsPerComponent == 8 &&
           bitmapInfo == kBitmapInfoPremultipliedFirst32Little && bytesPerRow % 4 == 0 &&
           bytesPerRow >= static_cast<std::size_t>(width) * 4 &&
           bytesPerRow <= static_cast<std::size_t>(INT32_MAX);
}

std::unique_ptr<BitmapContext> BitmapContext::create(std::uint8_t* data, int width, int height,
                                                     int bitsPerComponent, std::size_t bytesPerRow,
                                                     ColorSpace, std::uint32_t bitmapInfo) {
    if (!data || !accepts(width, height, bitsPerComponent, bytesPerRow, bitmapInfo)) {
        return nullptr;
    }
    // CAIRO_FORMAT_ARGB32 is a premultiplied 32-bit word with alpha in the high byte, in the
    // machine's byte order: on little-endian machines B, G, R, A in memory.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "ARGB32 is BGRA in memory only on little-endian");
    auto native = std::make_unique<Native>();
    native->surface = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height,
                                                          static_cast<int>(bytesPerRow));
    if (cairo_surface_status(native->surface) != CAIRO_STATUS_SUCCESS) {
        return nullptr;
    }
    native->cr = cairo_create(native->surface);
    if (cairo_status(native->cr) != CAIRO_STATUS_SUCCESS) {
        return nullptr;
    }
    cairo_font_options_t* options = cairo_font_options_create();
    applyFontOptions(options);
    cairo_set_font_options(native->cr, options);
    cairo_font_options_destroy(options);
    return std::make_unique<BitmapContext>(std::move(native), width, height);
}

BitmapContext::BitmapContext(std::unique_ptr<Native> native, int width, int height)
    : native_(std::move(native)), width_(width), height_(height) {}

BitmapContext::~BitmapContext() {
    if (native_) {
        flush();
    }
}

void BitmapContext::fillRect(const Rect& rect, const Color& color) {
    cairo_t* cr = native_->cr;
    setSource(cr, color);
    // Bottom-left coordinates to cairo's top-left ones.
    cairo_rectangle(cr, rect.x, height_ - (rect.y + rect.height), rect.width, rect.height);
    cairo_fill(cr);
}

void BitmapContext::drawLine(const TextLine& line) {
    cairo_t* cr = native_->cr;
    setSource(cr, line.color());
    // The text position is the baseline origin; cairo's y runs downwards from the top.
    cairo_move_to(cr, textPosition_.x, height_ - textPosition_.y);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(line.native().layout, 0));
    cairo_new_path(cr);
}

void BitmapContext::flush() {
    cairo_surface_flush(native_->surface);
}

bool BitmapContext::writePng(const std::string& path) {
    flush();
    return cairo_surface_write_to_png(native_->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace corvane::graphics
