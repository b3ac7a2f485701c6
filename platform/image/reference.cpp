#include "platform/image/reference.h"

#include <algorithm>
#include <cmath>

namespace corvane::image {
namespace {

Rgba sampleSource(media::PixelBuffer& buffer, Point p) {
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
    auto at = [&](double xi, double yi, int channel) {
        const int x = std::clamp(static_cast<int>(xi), 0, w - 1);
        const int y = std::clamp(static_cast<int>(yi), 0, h - 1);
        return base[static_cast<std::size_t>(y) * buffer.bytesPerRow() +
                    static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(channel)] /
               255.0;
    };
    double v[4];
    for (int c = 0; c < 4; ++c) {
        const double top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
        const double bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
        v[c] = top * (1 - fy) + bottom * fy;
    }
    return {v[2], v[1], v[0], v[3]};  // stored as B, G, R, A
}

Rgba applyColorStage(const ColorStage& stage, Rgba v) {
    if (!(v.a > 0)) {
        return {};
    }
    const Vec3 linear = {srgbToLinear(v.r / v.a), srgbToLinear(v.g / v.a), srgbToLinear(v.b / v.a)};
    const Vec3 out = applyStage(stage, linear);
    return {linearToSrgb(out[0]) * v.a, linearToSrgb(out[1]) * v.a, linearToSrgb(out[2]) * v.a,
            v.a};
}

}  // namespace

Rgba referenceSample(const Image& image, Point p) {
    const Image::Node& node = image.node();
    if (const auto* s = std::get_if<Image::Source>(&node)) {
        return sampleSource(*s->buffer, p);
    }
    if (const auto* k = std::get_if<Image::Constant>(&node)) {
        const Color& c = k->color;
        return {c.red * c.alpha, c.green * c.alpha, c.blue * c.alpha, c.alpha};
    }
    if (const auto* t = std::get_if<Image::Transform>(&node)) {
        if (!t->transform.isInvertible()) {
            return {};
        }
        return referenceSample(*t->input, t->transform.inverted().apply(p));
    }
    if (const auto* c = std::get_if<Image::Crop>(&node)) {
        return c->rect.contains(p) ? referenceSample(*c->input, p) : Rgba{};
    }
    if (const auto* o = std::get_if<Image::Composite>(&node)) {
        const Rgba f = referenceSample(*o->foreground, p);
        const Rgba b = o->background ? referenceSample(*o->background, p) : Rgba{};
        const double k = 1 - f.a;
        return {f.r + b.r * k, f.g + b.g * k, f.b + b.b * k, f.a + b.a * k};
    }
    const auto& f = std::get<Image::Filtered>(node);
    return applyColorStage(f.stage, referenceSample(*f.input, p));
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
