#pragma once
// The arithmetic of the colour stages, written once in plain floating point. The fast
// renderer folds these same functions into tables and a matrix per render; tests compare
// the two. Working space: linear light with sRGB (Rec. 709) primaries and a D65 white.
// Thread: pure functions and values, any thread.

#include <array>
#include <variant>

namespace corvane::image {

using Vec3 = std::array<double, 3>;  // r, g, b
using Mat3 = std::array<Vec3, 3>;    // rows

[[nodiscard]] Vec3 multiply(const Mat3& m, const Vec3& v);
[[nodiscard]] Mat3 multiply(const Mat3& a, const Mat3& b);
[[nodiscard]] Mat3 inverse(const Mat3& m);
[[nodiscard]] constexpr Mat3 identityMatrix() {
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

// sRGB transfer curve, extended to negative values by symmetry so that values outside
// 0...1 survive between stages; only the final output is clamped.
[[nodiscard]] double srgbToLinear(double encoded);
[[nodiscard]] double linearToSrgb(double linear);

// A white point given as the platform's (temperature in kelvin, tint) pair: the point on
// the Planckian locus at that temperature (Robertson's isotherms, CIE 1960 uv), moved along
// the isotherm by tint / 3000 uv units towards green for a positive tint, as raw converters
// do. Yields the XYZ of that white with Y = 1.
[[nodiscard]] Vec3 whitePointXYZ(double temperature, double tint);

// The white-balance stage: a Bradford chromatic adaptation in linear sRGB that takes the
// white named by `neutral` onto the white named by `targetNeutral`. Naming a bluer light
// (a higher temperature) as the neutral therefore warms the picture.
[[nodiscard]] Mat3 whiteBalanceMatrix(double neutralTemperature, double neutralTint,
                                      double targetTemperature, double targetTint);

struct WhiteBalanceStage {
    Mat3 matrix = identityMatrix();
    friend bool operator==(const WhiteBalanceStage&, const WhiteBalanceStage&) = default;
};
// Each channel to the power, sign kept: v -> sign(v) * |v|^power.
struct GammaStage {
    double power = 1;
    friend bool operator==(const GammaStage&, const GammaStage&) = default;
};
// Saturation as a mix with Rec. 709 luma, then brightness added, then contrast about 0.5:
// v -> ((l + s * (v - l)) + brightness - 0.5) * contrast + 0.5.
struct ColorControlsStage {
    double saturation = 1;
    double brightness = 0;
    double contrast = 1;
    friend bool operator==(const ColorControlsStage&, const ColorControlsStage&) = default;
};
using ColorStage = std::variant<WhiteBalanceStage, GammaStage, ColorControlsStage>;

// One stage on a linear-light colour.
[[nodiscard]] Vec3 applyStage(const ColorStage& stage, const Vec3& linear);
[[nodiscard]] bool isIdentity(const ColorStage& stage);

inline constexpr Vec3 kRec709Luma = {0.2126, 0.7152, 0.0722};

}  // namespace corvane::image
