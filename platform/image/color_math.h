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
// Saturation as a mix with Rec. 709 luma in linear light; brightness and contrast then act
// on the sRGB-encoded value, about perceptual mid-grey: with e the encoded mix,
// e -> (e + brightness - kContrastPivot) * contrast + kContrastPivot, decoded back to linear
// light. So sRGB 128 stays 128 at every contrast, and a moderate contrast darkens the
// shadows in proportion instead of sending them to black (about 0.5 in linear light, the
// pivot would be sRGB 188, and +0.25 would already blacken everything below sRGB 80).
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
// sRGB 128 of 255, encoded.
inline constexpr double kContrastPivot = 128.0 / 255.0;

// The colour controls' brightness and contrast on one linear value (saturation aside).
[[nodiscard]] double contrastAboutMidGrey(double linear, double brightness, double contrast);

}  // namespace corvane::image
