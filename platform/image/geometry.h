#pragma once
// Geometry of the image engine. Image space has its origin at the bottom-left and y pointing
// up, like the platform's; pixel buffers store their top row first. The one place that
// converts between the two is the renderer (render_plan.cpp): output pixel (i, j), j counted
// from the top, is the image-space point (bounds.x + i + 0.5, bounds.y + bounds.height - j - 0.5).
// Thread: plain values, any thread.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/geometry.h"

namespace corvane::image {

using corvane::Point;
using corvane::Rect;

// x' = a*x + c*y + tx, y' = b*x + d*y + ty (the platform's affine layout).
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    [[nodiscard]] static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    [[nodiscard]] static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    [[nodiscard]] Point apply(Point p) const {
        return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty};
    }
    // The map that applies `f` first, then this.
    [[nodiscard]] Affine after(const Affine& f) const {
        return {a * f.a + c * f.b, b * f.a + d * f.b,        a * f.c + c * f.d,
                b * f.c + d * f.d, a * f.tx + c * f.ty + tx, b * f.tx + d * f.ty + ty};
    }
    [[nodiscard]] double determinant() const { return a * d - b * c; }
    [[nodiscard]] bool isInvertible() const {
        const double det = determinant();
        return std::isfinite(det) && det != 0;
    }
    [[nodiscard]] Affine inverted() const {
        const double det = determinant();
        const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
        return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
    }
    [[nodiscard]] bool isAxisAligned() const { return b == 0 && c == 0; }
    // The bounding box of the mapped rectangle; infinite stays infinite.
    [[nodiscard]] Rect apply(const Rect& r) const {
        if (r.isEmpty()) {
            return {};
        }
        if (r.isInfinite()) {
            return Rect::infinite();
        }
        const Point p[4] = {apply(Point{r.x, r.y}), apply(Point{r.maxX(), r.y}),
                            apply(Point{r.x, r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
        double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (const Point& q : p) {
            x0 = std::min(x0, q.x);
            x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y);
            y1 = std::max(y1, q.y);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }
    friend bool operator==(const Affine&, const Affine&) = default;
};

}  // namespace corvane::image
