#include "platform/image/color_math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace corvane::image {
namespace {

// Robertson's isotherms: reciprocal temperature (mired), CIE 1960 u and v on the locus, and
// the isotherm's slope in uv (Wyszecki and Stiles).
struct Isotherm {
    double mired, u, v, slope;
};
constexpr Isotherm kIsotherms[] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},
    {20, 0.18133, 0.26846, -0.26876},  {30, 0.18208, 0.27119, -0.28539},
    {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},
    {80, 0.18740, 0.28668, -0.40955},  {90, 0.18880, 0.28997, -0.44278},
    {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901},
    {200, 0.21142, 0.32312, -1.0182},  {225, 0.21807, 0.32909, -1.2168},
    {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24792, 0.34655, -2.4681},
    {350, 0.25591, 0.34951, -2.9641},  {375, 0.26400, 0.35200, -3.5814},
    {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},
    {500, 0.30505, 0.35907, -11.324},  {525, 0.31320, 0.35968, -15.628},
    {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};
constexpr std::size_t kIsothermCount = sizeof(kIsotherms) / sizeof(kIsotherms[0]);
// uv units per unit of tint.
constexpr double kTintScale = 1.0 / 3000.0;

constexpr Mat3 kBradford = {
    {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
constexpr Mat3 kLinearSrgbToXYZ = {{{0.4124564, 0.3575761, 0.1804375},
                                    {0.2126729, 0.7151522, 0.0721750},
                                    {0.0193339, 0.1191920, 0.9503041}}};

}  // namespace

Vec3 multiply(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return r;
}

Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    const double k = 1.0 / det;
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * k;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * k;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * k;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
    return r;
}

double srgbToLinear(double e) {
    const double a = std::fabs(e);
    const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    return e < 0 ? -l : l;
}

double linearToSrgb(double l) {
    const double a = std::fabs(l);
    const double e = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
    return l < 0 ? -e : e;
}

Vec3 whitePointXYZ(double temperature, double tint) {
    const double mired = 1.0e6 / std::max(temperature, 1.0);
    std::size_t i = 0;
    while (i + 2 < kIsothermCount && mired >= kIsotherms[i + 1].mired) {
        ++i;
    }
    const Isotherm& lo = kIsotherms[i];
    const Isotherm& hi = kIsotherms[i + 1];
    const double f = std::clamp((mired - lo.mired) / (hi.mired - lo.mired), 0.0, 1.0);
    double u = lo.u + (hi.u - lo.u) * f;
    double v = lo.v + (hi.v - lo.v) * f;
    // Unit vectors along both isotherms, blended: the direction of this temperature's.
    const double nlo = std::sqrt(1 + lo.slope * lo.slope);
    const double nhi = std::sqrt(1 + hi.slope * hi.slope);
    double du = (1 / nlo) * (1 - f) + (1 / nhi) * f;
    double dv = (lo.slope / nlo) * (1 - f) + (hi.slope / nhi) * f;
    const double len = std::sqrt(du * du + dv * dv);
    du /= len;
    dv /= len;
    // The isotherms slope down to the right; pointing the direction to larger v puts
    // green on the positive side.
    if (dv < 0) {
        du = -du;
        dv = -dv;
    }
    u += du * tint * kTintScale;
    v += dv * tint * kTintScale;
    const double den = 2 * u - 8 * v + 4;
    const double x = 3 * u / den;
    const double y = 2 * v / den;
    return {x / y, 1.0, (1 - x - y) / y};
}

Mat3 whiteBalanceMatrix(double neutralTemperature, double neutralTint, double targetTemperature,
                        double targetTint) {
    if (neutralTemperature == targetTemperature && neutralTint == targetTint) {
        return identityMatrix();  // exactly, not up to rounding
    }
    const Vec3 src = multiply(kBradford, whitePointXYZ(neutralTemperature, neutralTint));
    const Vec3 dst = multiply(kBradford, whitePointXYZ(targetTemperature, targetTint));
    const Mat3 gain = {{{dst[0] / src[0], 0, 0}, {0, dst[1] / src[1], 0}, {0, 0, dst[2] / src[2]}}};
    const Mat3 adaptXYZ = multiply(inverse(kBradford), multiply(gain, kBradford));
    return multiply(inverse(kLinearSrgbToXYZ), multiply(adaptXYZ, kLinearSrgbToXYZ));
}

Vec3 applyStage(const ColorStage& stage, const Vec3& c) {
    if (const auto* wb = std::get_if<WhiteBalanceStage>(&stage)) {
        return multiply(wb->matrix, c);
    }
    if (const auto* g = std::get_if<GammaStage>(&stage)) {
        Vec3 r{};
        for (int i = 0; i < 3; ++i) {
            const double m = std::pow(std::fabs(c[i]), g->power);
            r[i] = c[i] < 0 ? -m : m;
        }
        return r;
    }
    const auto& cc = std::get<ColorControlsStage>(stage);
    const double l = kRec709Luma[0] * c[0] + kRec709Luma[1] * c[1] + kRec709Luma[2] * c[2];
    Vec3 r{};
    for (int i = 0; i < 3; ++i) {
        r[i] = contrastAboutMidGrey(l + cc.saturation * (c[i] - l), cc.brightness, cc.contrast);
    }
    return r;
}

double contrastAboutMidGrey(double linear, double brightness, double contrast) {
    const double e = linearToSrgb(linear);
    return srgbToLinear((e + brightness - kContrastPivot) * contrast + kContrastPivot);
}

bool isIdentity(const ColorStage& stage) {
    if (const auto* wb = std::get_if<WhiteBalanceStage>(&stage)) {
        return wb->matrix == identityMatrix();
    }
    if (const auto* g = std::get_if<GammaStage>(&stage)) {
        return g->power == 1;
    }
    const auto& cc = std::get<ColorControlsStage>(stage);
    return cc.saturation == 1 && cc.brightness == 0 && cc.contrast == 1;
}

}  // namespace corvane::image
