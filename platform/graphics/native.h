#pragma once
// The cairo and Pango objects behind BitmapContext and TextLine (this folder only).
// Thread: those of the context or line that owns them.

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/text_line.h"

namespace corvane::graphics {

struct BitmapContext::Native {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~Native() {
        if (cr) {
            cairo_destroy(cr);
        }
        if (surface) {
            cairo_surface_destroy(surface);
        }
    }
};

struct TextLine::Native {
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    ~Native() {
        if (layout) {
            g_object_unref(layout);
        }
        if (context) {
            g_object_unref(context);
        }
    }
};

// Same answer on every machine: grey antialiasing, no hinting of outlines or metrics, so
// that glyph positions follow the font's own metrics.
inline void applyFontOptions(cairo_font_options_t* options) {
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
}

}  // namespace corvane::graphics
