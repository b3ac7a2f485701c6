#include "platform/image/geometry.h"

#include <gtest/gtest.h>

namespace corvane::image {
namespace {

TEST(RectTest, EmptyInfiniteAndContainment) {
    EXPECT_TRUE((Rect{0, 0, 0, 10}).isEmpty());
    EXPECT_TRUE((Rect{0, 0, 10, -1}).isEmpty());
    EXPECT_FALSE((Rect{0, 0, 1, 1}).isEmpty());
    EXPECT_TRUE(Rect::infinite().isInfinite());
    const Rect r{0, 0, 2, 2};
    EXPECT_TRUE(r.contains({0, 0}));
    EXPECT_FALSE(r.contains({2, 1}));  // right and top edges are outside
    EXPECT_FALSE(r.contains({1, 2}));
}

TEST(RectTest, IntersectionAndUnion) {
    const Rect a{0, 0, 10, 10};
    EXPECT_EQ(a.intersection(Rect{5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE(a.intersection(Rect{20, 0, 1, 1}).isEmpty());
    EXPECT_EQ(Rect::infinite().intersection(a), a);
    EXPECT_EQ(a.unionWith(Rect{20, 0, 1, 1}), (Rect{0, 0, 21, 10}));
    EXPECT_EQ(a.unionWith(Rect{}), a);
}

TEST(AffineTest, ComposesInvertsAndMapsRects) {
    const Affine s = Affine::scale(2, 3);
    const Affine t = Affine::translation(10, 20);
    const Affine ts = t.after(s);  // scale first
    const Point p = ts.apply(Point{1, 1});
    EXPECT_DOUBLE_EQ(p.x, 12);
    EXPECT_DOUBLE_EQ(p.y, 23);
    const Point back = ts.inverted().apply(p);
    EXPECT_DOUBLE_EQ(back.x, 1);
    EXPECT_DOUBLE_EQ(back.y, 1);
    EXPECT_EQ(ts.apply(Rect{0, 0, 1, 1}), (Rect{10, 20, 2, 3}));
    EXPECT_TRUE(ts.apply(Rect::infinite()).isInfinite());
    EXPECT_FALSE(Affine::scale(0, 1).isInvertible());
}

}  // namespace
}  // namespace corvane::image
