#include "platform/image/reference.h"

#include <algorithm>
#include <cmath>

namespace corvane::image {
namespace {

using Stages = std::vector<const ColorStage*>;  // outermost first

// The stages (innermost first) on one premultiplied encoded value, clamped.
Rgba correct(const Stages& stages, Rgba v) {
    if (stages.empty()) {
        return v;
    }
    if (!(v.a > 0)) {
        return {};
    }
    Vec3 c = {srgbToLinear(v.r / v.a), srgbToLinear(v.g / v.a), srgbToLinear(v.b / v.a)};
    for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
        c = applyStage(**it, c);
    }
    // Corrected pixels are 8-bit values, as a stored image's are.
    auto out = [&](double linear) {
        return std::round(std::clamp(linearToSrgb(linear), 0.0, 1.0) * v.a * 255.0) / 255.0;
    };
    return {out(c[0]), out(c[1]), out(c[2]), v.a};
}

Rgba sampleSource(media::PixelBuffer& buffer, Point p, const Stages& stages) {
    const int w = buffer.width();
    const int h = buffer.height();
    if (!(p.x >= 0 && p.x < w && p.y >= 0 && p.y < h)) {
        return {};
    }
    media::ScopedPixelLock lock(buffer, media::LockFlags::readOnly);
    const std::uint8_t* base = lock.base();
    if (base == nullptr) {
        return {};
    }
    // Pixel (column i, row j from the top) has its centre at (i + 0.5, h - j - 0.5).
    const double s = p.x - 0.5;
    const double t = (h - p.y) - 0.5;
    const double x0 = std::floor(s);
    const double y0 = std::floor(t);
    const double fx = s - x0;
    const double fy = t - y0;
    auto at = [&](double xi, double yi) {
        const int x = std::clamp(static_cast<int>(xi), 0, w - 1);
        const int y = std::clamp(static_cast<int>(yi), 0, h - 1);
        const std::uint8_t* px = base + static_cast<std::size_t>(y) * buffer.bytesPerRow() +
                                 static_cast<std::size_t>(x) * 4;
        return correct(stages, Rgba{px[2] / 255.0, px[1] / 255.0, px[0] / 255.0, px[3] / 255.0});
    };
    const Rgba q[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)};
    auto mix = [&](double Rgba::*c) {
        const double top = q[0].*c * (1 - fx) + q[1].*c * fx;
        const double bottom = q[2].*c * (1 - fx) + q[3].*c * fx;
        return top * (1 - fy) + bottom * fy;
    };
    return {mix(&Rgba::r), mix(&Rgba::g), mix(&Rgba::b), mix(&Rgba::a)};
}

Rgba sample(const Image& image, Point p, Stages& stages) {
    const Image::Node& node = image.node();
    if (const auto* s = std::get_if<Image::Source>(&node)) {
        return sampleSource(*s->buffer, p, stages);
    }
    if (const auto* k = std::get_if<Image::Constant>(&node)) {
        const Color& c = k->color;
        return correct(stages, {c.red * c.alpha, c.green * c.alpha, c.blue * c.alpha, c.alpha});
    }
    if (const auto* t = std::get_if<Image::Transform>(&node)) {
        if (!t->transform.isInvertible()) {
            return {};
        }
        return sample(*t->input, t->transform.inverted().apply(p), stages);
    }
    if (const auto* c = std::get_if<Image::Crop>(&node)) {
        return c->rect.contains(p) ? sample(*c->input, p, stages) : Rgba{};
    }
    if (const auto* f = std::get_if<Image::Filtered>(&node)) {
        stages.push_back(&f->stage);
        const Rgba v = sample(*f->input, p, stages);
        stages.pop_back();
        return v;
    }
    const auto& o = std::get<Image::Composite>(node);
    Stages none;
    const Rgba f = sample(*o.foreground, p, none);
    const Rgba b = o.background ? sample(*o.background, p, none) : Rgba{};
    const double k = 1 - f.a;
    return correct(stages, {f.r + b.r * k, f.g + b.g * k, f.b + b.b * k, f.a + b.a * k});
}

}  // namespace

Rgba referenceSample(const Image& image, Point p) {
    Stages stages;
    return sample(image, p, stages);
}

std::vector<float> referenceRender(const ImagePtr& image, int width, int height, Rect bounds) {
    std::vector<float> out(static_cast<std::size_t>(std::max(width, 0)) *
                               static_cast<std::size_t>(std::max(height, 0)) * 4,
                           0.0f);
    if (!image) {
        return out;
    }
    const int w = std::min(width, static_cast<int>(std::floor(bounds.width)));
    const int h = std::min(height, static_cast<int>(std::floor(bounds.height)));
    auto put = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0) * 255.0); };
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const Point p{bounds.x + i + 0.5, bounds.y + bounds.height - j - 0.5};
            const Rgba v = referenceSample(*image, p);
            float* o = &out[(static_cast<std::size_t>(j) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(i)) *
                            4];
            o[0] = put(v.b);
            o[1] = put(v.g);
            o[2] = put(v.r);
            o[3] = put(v.a);
        }
    }
    return out;
}

}  // namespace corvane::image
