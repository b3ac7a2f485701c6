#include "platform/image/render_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "platform/image/kernels.h"
#include "platform/image/reference.h"

namespace corvane::image {
namespace {

struct Frame {
    Rect bounds;
    int width;
    int height;
};

PixelSpan spanOf(const Rect& clip, const Frame& f) {
    if (clip.isEmpty()) {
        return {};
    }
    if (clip.isInfinite()) {
        return {0, f.width, 0, f.height};
    }
    // Output pixel (i, j) has its centre at (c0 + i, c1 - j).
    const double c0 = f.bounds.x + 0.5;
    const double c1 = f.bounds.y + f.bounds.height - 0.5;
    auto clampTo = [](double v, int hi) {
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi)));
    };
    PixelSpan s;
    s.x0 = clampTo(std::ceil(clip.x - c0), f.width);
    s.x1 = clampTo(std::ceil(clip.maxX() - c0), f.width);
    s.y0 = clampTo(std::floor(c1 - clip.maxY()) + 1, f.height);
    s.y1 = clampTo(std::floor(c1 - clip.y) + 1, f.height);
    if (s.isEmpty()) {
        return {};
    }
    return s;
}

using Layer = std::variant<std::monostate, SourceLayer, ConstantLayer>;

// Root-to-node map `toNode`, clip in root space, colour stages met so far (outermost last).
Layer compileLayer(const Image& image, const Affine& toNode, Rect clip,
                   std::vector<ColorStage> stages, const Frame& frame) {
    const Image::Node& node = image.node();
    if (const auto* c = std::get_if<Image::Crop>(&node)) {
        return compileLayer(*c->input, toNode, clip.intersection(toNode.inverted().apply(c->rect)),
                            std::move(stages), frame);
    }
    if (const auto* t = std::get_if<Image::Transform>(&node)) {
        if (!t->transform.isAxisAligned() || !t->transform.isInvertible()) {
            return {};
        }
        return compileLayer(*t->input, t->transform.inverted().after(toNode), clip,
                            std::move(stages), frame);
    }
    if (const auto* f = std::get_if<Image::Filtered>(&node)) {
        stages.insert(stages.begin(), f->stage);
        return compileLayer(*f->input, toNode, clip, std::move(stages), frame);
    }
    if (const auto* k = std::get_if<Image::Constant>(&node)) {
        const Color& c = k->color;
        Vec3 lin = {srgbToLinear(c.red), srgbToLinear(c.green), srgbToLinear(c.blue)};
        for (const ColorStage& s : stages) {
            lin = applyStage(s, lin);
        }
        auto byte = [&](double encoded) {
            return static_cast<std::uint8_t>(
                std::lround(std::clamp(encoded * c.alpha, 0.0, 1.0) * 255.0));
        };
        ConstantLayer layer;
        if (c.alpha > 0) {
            layer.bgra[0] = byte(linearToSrgb(lin[2]));
            layer.bgra[1] = byte(linearToSrgb(lin[1]));
            layer.bgra[2] = byte(linearToSrgb(lin[0]));
            layer.bgra[3] = byte(1.0);
        }
        layer.span = spanOf(clip, frame);
        return layer;
    }
    if (const auto* s = std::get_if<Image::Source>(&node)) {
        if (!toNode.isAxisAligned() || !(toNode.a > 0) || !(toNode.d > 0)) {
            return {};
        }
        const double w = s->buffer->width();
        const double h = s->buffer->height();
        clip = clip.intersection(toNode.inverted().apply(Rect{0, 0, w, h}));
        SourceLayer layer;
        layer.buffer = s->buffer;
        layer.scaleX = toNode.a;
        layer.offsetX = toNode.a * (frame.bounds.x + 0.5) + toNode.tx - 0.5;
        layer.scaleY = toNode.d;
        layer.offsetY =
            h - 0.5 - toNode.ty - toNode.d * (frame.bounds.y + frame.bounds.height - 0.5);
        layer.span = spanOf(clip, frame);
        layer.stages = std::move(stages);
        return layer;
    }
    return {};  // a composite below a colour stage or a transform: not this shape
}

bool compileTop(const Image& image, const Affine& toNode, Rect clip, const Frame& frame,
                RenderPlan& plan) {
    const Image::Node& node = image.node();
    if (const auto* c = std::get_if<Image::Crop>(&node)) {
        if (!toNode.isAxisAligned()) {
            return false;
        }
        return compileTop(*c->input, toNode, clip.intersection(toNode.inverted().apply(c->rect)),
                          frame, plan);
    }
    if (const auto* t = std::get_if<Image::Transform>(&node)) {
        if (!t->transform.isAxisAligned() || !t->transform.isInvertible()) {
            return false;
        }
        return compileTop(*t->input, t->transform.inverted().after(toNode), clip, frame, plan);
    }
    if (const auto* o = std::get_if<Image::Composite>(&node)) {
        Layer fg = compileLayer(*o->foreground, toNode, clip, {}, frame);
        auto* source = std::get_if<SourceLayer>(&fg);
        if (source == nullptr) {
            return false;
        }
        plan.source = std::move(*source);
        if (o->background) {
            Layer bg = compileLayer(*o->background, toNode, clip, {}, frame);
            auto* constant = std::get_if<ConstantLayer>(&bg);
            if (constant == nullptr) {
                return false;
            }
            plan.background = *constant;
        }
        return true;
    }
    Layer layer = compileLayer(image, toNode, clip, {}, frame);
    if (auto* s = std::get_if<SourceLayer>(&layer)) {
        plan.source = std::move(*s);
        return true;
    }
    if (auto* k = std::get_if<ConstantLayer>(&layer)) {
        plan.background = *k;
        return true;
    }
    return false;
}

// Columns [from, to) of row j that the source does not cover: background or transparent.
void fillOutside(const RenderPlan& plan, std::uint8_t* row, int from, int to, int j) {
    if (from >= to) {
        return;
    }
    std::uint32_t bg = 0;
    int bx0 = 0, bx1 = 0;
    if (plan.background && j >= plan.background->span.y0 && j < plan.background->span.y1) {
        std::memcpy(&bg, plan.background->bgra, 4);
        bx0 = plan.background->span.x0;
        bx1 = plan.background->span.x1;
    }
    auto* px = reinterpret_cast<std::uint32_t*>(row);
    for (int i = from; i < to; ++i) {
        px[i] = (i >= bx0 && i < bx1) ? bg : 0;
    }
}

// Output pixels that are not opaque, drawn over the background (source over).
void compositeTranslucent(const RenderPlan& plan, std::uint8_t* out, int x0, int count, int j) {
    if (!plan.background || j < plan.background->span.y0 || j >= plan.background->span.y1) {
        return;
    }
    const std::uint8_t* bg = plan.background->bgra;
    for (int k = 0; k < count; ++k) {
        std::uint8_t* o = out + k * 4;
        const int i = x0 + k;
        if (o[3] == 255 || i < plan.background->span.x0 || i >= plan.background->span.x1) {
            continue;
        }
        const int keep = 255 - o[3];
        for (int c = 0; c < 4; ++c) {
            o[c] = static_cast<std::uint8_t>(std::min(255, o[c] + (bg[c] * keep + 127) / 255));
        }
    }
}

// The colour program on source pixels [0, count) of a row; returns whether they were all
// opaque (the colour kernels tell while they read the pixels).
bool correctRow(const ColorProgram& program, const Kernels& kernels, const std::uint8_t* in,
                int count, std::uint8_t* out) {
    bool opaque = true;
    switch (program.kind) {
        case ColorProgram::Kind::none:
            std::memcpy(out, in, static_cast<std::size_t>(count) * 4);
            return allOpaque(in, count);
        case ColorProgram::Kind::perChannel:
            opaque = kernels.perChannel(in, count, program, out);
            break;
        case ColorProgram::Kind::matrixCurve:
            opaque = kernels.matrixCurve(in, count, program, out);
            break;
        case ColorProgram::Kind::slow:
            for (int k = 0; k < count; ++k) {
                applyStagesExactly(program.stages, in + k * 4, out + k * 4);
            }
            return allOpaque(in, count);
    }
    // The tables assume opaque pixels; the rest take the exact way.
    if (opaque) {
        return true;
    }
    for (int k = 0; k < count; ++k) {
        if (in[k * 4 + 3] != 255) {
            applyStagesExactly(program.stages, in + k * 4, out + k * 4);
        }
    }
    return false;
}

}  // namespace

std::optional<RenderPlan> makeRenderPlan(const Image& image, Rect bounds, int width, int height) {
    const Frame frame{bounds, width, height};
    RenderPlan plan;
    if (!compileTop(image, Affine{}, Rect::infinite(), frame, plan)) {
        return std::nullopt;
    }
    return plan;
}

void renderPlanRows(const RenderPlan& plan, const ColorProgram* program, const Kernels& kernels,
                    const std::uint8_t* sourceBase, const RenderTarget& target, int rowBegin,
                    int rowEnd) {
    const SourceLayer* src = plan.source ? &*plan.source : nullptr;
    const PixelSpan span = src != nullptr ? src->span : PixelSpan{};
    const int n = span.x1 - span.x0;

    // Per-column source positions with 12 fractional bits; neighbours kept inside the row.
    std::vector<std::int32_t> xs;
    std::vector<std::uint32_t> weights;
    std::vector<std::uint16_t> rows[2];
    std::vector<std::uint8_t> corrected;
    const bool colours = program != nullptr && program->kind != ColorProgram::Kind::none;
    int rowKey[2] = {-1, -1};
    bool rowOpaque[2] = {true, true};  // of the source pixels behind each cached row
    int cx0 = 0, cx1 = 0;              // source columns the taps read
    bool straightColumns = false;
    int firstColumn = 0;  // the source column of the first output column, before edge rules
    int sw = 0, sh = 0;
    std::size_t sbpr = 0;
    if (src != nullptr && n > 0) {
        sw = src->buffer->width();
        sh = src->buffer->height();
        sbpr = src->buffer->bytesPerRow();
        xs.resize(static_cast<std::size_t>(n));
        weights.resize(static_cast<std::size_t>(n));
        straightColumns = true;
        for (int k = 0; k < n; ++k) {
            const double s = src->scaleX * (span.x0 + k) + src->offsetX;
            double fl = std::floor(s);
            long f = std::lround((s - fl) * 4096);
            if (f == 4096) {
                fl += 1;
                f = 0;
            }
            long x = static_cast<long>(fl);
            if (x < 0) {
                x = 0;
                f = 0;
            }
            if (x > sw - 1) {
                x = sw - 1;
                f = 0;
            }
            if (k == 0) {
                firstColumn = static_cast<int>(x);
            }
            straightColumns = straightColumns && f == 0 && x == firstColumn + k;
            if (x == sw - 1) {
                f = 0;
                if (sw >= 2) {  // the same pixel, as the right neighbour of its left one
                    x = sw - 2;
                    f = 4096;
                }
            }
            xs[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(x);
            weights[static_cast<std::size_t>(k)] =
                static_cast<std::uint32_t>(4096 - f) | (static_cast<std::uint32_t>(f) << 16);
        }
        for (auto& r : rows) {
            r.resize(static_cast<std::size_t>(n) * 4);
        }
        cx0 = xs[0];
        cx1 = std::min(xs[static_cast<std::size_t>(n) - 1] + 2, sw);
        if (colours) {
            corrected.resize(static_cast<std::size_t>(sw) * 4);
        }
    }
    // Translucent source pixels need the composite; the source row tells, while it is in
    // the cache (the output row has been streamed to memory).
    auto sourceOpaque = [&](int y) {
        return allOpaque(
            sourceBase + static_cast<std::size_t>(y) * sbpr + static_cast<std::size_t>(cx0) * 4,
            cx1 - cx0);
    };
    auto horizontalRow = [&](int y, int keep, bool* opaque) -> const std::uint16_t* {
        for (int s = 0; s < 2; ++s) {
            if (rowKey[s] == y) {
                *opaque = *opaque && rowOpaque[s];
                return rows[s].data();
            }
        }
        const int slot = rowKey[0] == keep ? 1 : 0;
        rowKey[slot] = y;
        std::uint16_t* out = rows[slot].data();
        const std::uint8_t* line = sourceBase + static_cast<std::size_t>(y) * sbpr;
        if (colours) {
            // Colour first, on the source pixels: the stages act on the image that the
            // geometry then resamples.
            rowOpaque[slot] =
                correctRow(*program, kernels, line + static_cast<std::size_t>(cx0) * 4, cx1 - cx0,
                           corrected.data() + static_cast<std::size_t>(cx0) * 4);
            line = corrected.data();
        } else {
            rowOpaque[slot] = sourceOpaque(y);
        }
        *opaque = *opaque && rowOpaque[slot];
        if (sw == 1) {
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < 4; ++c) {
                    out[k * 4 + c] = static_cast<std::uint16_t>(line[c] << 8);
                }
            }
        } else if (straightColumns) {
            kernels.widen(line + static_cast<std::size_t>(firstColumn) * 4, n, out);
        } else {
            kernels.horizontal(line, xs.data(), weights.data(), n, out);
        }
        return out;
    };

    for (int j = rowBegin; j < rowEnd; ++j) {
        std::uint8_t* row = target.base + static_cast<std::size_t>(j) * target.bytesPerRow;
        if (src == nullptr || n <= 0 || j < span.y0 || j >= span.y1) {
            fillOutside(plan, row, 0, target.width, j);
            continue;
        }
        fillOutside(plan, row, 0, span.x0, j);
        fillOutside(plan, row, span.x1, target.width, j);

        const double t = src->scaleY * j + src->offsetY;
        double fl = std::floor(t);
        long f = std::lround((t - fl) * 4096);
        if (f == 4096) {
            fl += 1;
            f = 0;
        }
        const int ya = static_cast<int>(std::clamp(fl, 0.0, sh - 1.0));
        const int yb = static_cast<int>(std::clamp(fl + 1, 0.0, sh - 1.0));
        if (ya == yb) {
            f = 0;
        }
        std::uint8_t* out = row + static_cast<std::size_t>(span.x0) * 4;
        bool opaque = true;
        if (f == 0 && straightColumns && sw > 1) {
            // Whole source pixels: the corrected (or stored) row itself, streamed into the
            // frame like the rows the vertical pass writes (corrected in the cache first).
            const std::uint8_t* line = sourceBase + static_cast<std::size_t>(ya) * sbpr +
                                       static_cast<std::size_t>(firstColumn) * 4;
            if (colours) {
                opaque = correctRow(*program, kernels, line, n, corrected.data());
                line = corrected.data();
            } else {
                opaque = allOpaque(line, n);
            }
            streamRow(line, n, out);
        } else if (f == 0) {
            kernels.narrow(horizontalRow(ya, -1, &opaque), n, out);
        } else {
            const std::uint16_t* a = horizontalRow(ya, -1, &opaque);
            const std::uint16_t* b = horizontalRow(yb, ya, &opaque);
            kernels.verticalNarrow(a, b, static_cast<int>(f), n, out);
        }
        if (plan.background && !opaque) {
            compositeTranslucent(plan, out, span.x0, n, j);
        }
    }
    storeFence();
}

void renderReferenceRows(const Image& image, Rect bounds, const RenderTarget& target, int rowBegin,
                         int rowEnd) {
    auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    for (int j = rowBegin; j < rowEnd; ++j) {
        std::uint8_t* row = target.base + static_cast<std::size_t>(j) * target.bytesPerRow;
        for (int i = 0; i < target.width; ++i) {
            const Rgba v = referenceSample(
                image, Point{bounds.x + i + 0.5, bounds.y + bounds.height - j - 0.5});
            row[i * 4 + 0] = byte(v.b);
            row[i * 4 + 1] = byte(v.g);
            row[i * 4 + 2] = byte(v.r);
            row[i * 4 + 3] = byte(v.a);
        }
    }
}

}  // namespace corvane::image
