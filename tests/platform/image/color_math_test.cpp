#include "platform/image/color_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::image {
namespace {

TEST(ColorMathTest, SrgbCurveRoundTripsAndKeepsSign) {
    // The two pieces of the published curve meet within 3e-8 of each other.
    for (double e : {0.0, 0.02, 0.04045, 0.2, 0.5, 1.0, 1.5}) {
        EXPECT_NEAR(linearToSrgb(srgbToLinear(e)), e, 1e-7) << e;
        EXPECT_NEAR(linearToSrgb(srgbToLinear(-e)), -e, 1e-7) << e;
    }
    EXPECT_NEAR(srgbToLinear(0.5), 0.2140, 1e-4);
}

TEST(ColorMathTest, WhitePointOnTheLocus) {
    // 6500 K on the locus is close to D65 (x 0.3127, y 0.3290).
    const Vec3 w = whitePointXYZ(6500, 0);
    const double x = w[0] / (w[0] + w[1] + w[2]);
    const double y = w[1] / (w[0] + w[1] + w[2]);
    EXPECT_NEAR(x, 0.3135, 0.002);
    EXPECT_NEAR(y, 0.3237, 0.003);
    EXPECT_DOUBLE_EQ(w[1], 1.0);
}

TEST(ColorMathTest, NeutralOntoItselfIsTheIdentity) {
    EXPECT_EQ(whiteBalanceMatrix(6500, 0, 6500, 0), identityMatrix());
    // And up to rounding for other equal pairs.
    const Mat3 m = whiteBalanceMatrix(5000, 10, 5000, 10);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(m[i][j], i == j ? 1 : 0, 1e-12);
        }
    }
}

Vec3 onGrey(double temperature, double tint) {
    return multiply(whiteBalanceMatrix(temperature, tint, 6500, 0), Vec3{0.2, 0.2, 0.2});
}

TEST(ColorMathTest, WarmthAndTintDirectionsOnAGreyPatch) {
    struct Case {
        double temperature, tint;
        int expectRedMinusBlue;  // sign
        int expectGreenMinusRB;  // sign
    };
    const Case cases[] = {
        {9187.3, 0, +1, 0},  // warmth +1: warmer
        {5029.0, 0, -1, 0},  // warmth -1: cooler
        {6500, 50, 0, -1},   // positive tint: magenta
        {6500, -50, 0, +1},  // negative tint: green
    };
    for (const Case& c : cases) {
        const Vec3 v = onGrey(c.temperature, c.tint);
        if (c.expectRedMinusBlue != 0) {
            EXPECT_EQ(v[0] > v[2] ? 1 : -1, c.expectRedMinusBlue) << c.temperature;
            EXPECT_GT(std::fabs(v[0] - v[2]), 0.01);
        }
        if (c.expectGreenMinusRB != 0) {
            EXPECT_EQ(v[1] > (v[0] + v[2]) / 2 ? 1 : -1, c.expectGreenMinusRB) << c.tint;
            EXPECT_GT(std::fabs(v[1] - (v[0] + v[2]) / 2), 0.005);
        }
    }
}

TEST(ColorMathTest, StagesFollowTheirFormulas) {
    const Vec3 c{0.25, 0.5, -0.04};
    const Vec3 g = applyStage(GammaStage{0.4}, c);
    EXPECT_NEAR(g[0], std::pow(0.25, 0.4), 1e-12);
    EXPECT_NEAR(g[2], -std::pow(0.04, 0.4), 1e-12);
    // Contrast and brightness on the encoded value, about sRGB 128.
    const double pivot = 128.0 / 255.0;
    const Vec3 k = applyStage(ColorControlsStage{1, 0, 2}, c);
    EXPECT_NEAR(k[0], srgbToLinear((linearToSrgb(0.25) - pivot) * 2 + pivot), 1e-12);
    EXPECT_NEAR(k[2], srgbToLinear((linearToSrgb(-0.04) - pivot) * 2 + pivot), 1e-12);
    for (double contrast : {0.5, 0.8, 1.5, 2.0}) {
        const Vec3 grey =
            applyStage(ColorControlsStage{1, 0, contrast}, Vec3{srgbToLinear(pivot), 0, 1});
        EXPECT_NEAR(grey[0], srgbToLinear(pivot), 1e-12) << contrast;
    }
    const Vec3 s = applyStage(ColorControlsStage{0, 0.1, 1}, c);  // saturation 0: luma
    const double l = 0.2126 * 0.25 + 0.7152 * 0.5 + 0.0722 * -0.04;
    EXPECT_NEAR(s[0], srgbToLinear(linearToSrgb(l) + 0.1), 1e-12);
    EXPECT_NEAR(s[2], srgbToLinear(linearToSrgb(l) + 0.1), 1e-12);
    EXPECT_TRUE(isIdentity(ColorControlsStage{}));
    EXPECT_TRUE(isIdentity(GammaStage{1}));
    EXPECT_FALSE(isIdentity(GammaStage{0.4}));
}

}  // namespace
}  // namespace corvane::image
