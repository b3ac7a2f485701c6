#pragma once
// Points and rectangles in a plane whose origin is at the bottom left, y pointing up, one
// unit per pixel: the image engine's space and the drawing contexts' share them.
// Thread: plain values, any thread.

#include <algorithm>

namespace corvane {

struct Point {
    double x = 0;
    double y = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // The extent of images that go on for ever (constant colours).
    static constexpr double kInfiniteSize = 1e300;
    [[nodiscard]] static constexpr Rect infinite() {
        return {-kInfiniteSize / 2, -kInfiniteSize / 2, kInfiniteSize, kInfiniteSize};
    }
    [[nodiscard]] bool isEmpty() const { return !(width > 0) || !(height > 0); }
    [[nodiscard]] bool isInfinite() const {
        return width >= kInfiniteSize && height >= kInfiniteSize;
    }
    [[nodiscard]] double maxX() const { return x + width; }
    [[nodiscard]] double maxY() const { return y + height; }
    // Half-open: the left and bottom edges are inside, the right and top edges are not.
    [[nodiscard]] bool contains(Point p) const {
        return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height;
    }
    [[nodiscard]] Rect intersection(const Rect& o) const {
        if (isEmpty() || o.isEmpty()) {
            return {};
        }
        if (isInfinite()) {
            return o;
        }
        if (o.isInfinite()) {
            return *this;
        }
        const double x0 = std::max(x, o.x);
        const double y0 = std::max(y, o.y);
        const double x1 = std::min(maxX(), o.maxX());
        const double y1 = std::min(maxY(), o.maxY());
        if (x1 <= x0 || y1 <= y0) {
            return {};
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }
    [[nodiscard]] Rect unionWith(const Rect& o) const {
        if (isEmpty()) {
            return o;
        }
        if (o.isEmpty()) {
            return *this;
        }
        if (isInfinite() || o.isInfinite()) {
            return infinite();
        }
        const double x0 = std::min(x, o.x);
        const double y0 = std::min(y, o.y);
        return {x0, y0, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace corvane
