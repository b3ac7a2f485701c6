#include "platform/image/color_program.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvane::image {
namespace {

// A per-channel operation: v -> sign(v)|v|^power, or the colour controls' brightness and
// contrast about mid-grey.
struct ScalarOp {
    bool isPower;
    double power, brightness, contrast;
};

double applyScalar(const std::vector<ScalarOp>& ops, double v) {
    for (const ScalarOp& op : ops) {
        if (op.isPower) {
            const double m = std::pow(std::fabs(v), op.power);
            v = v < 0 ? -m : m;
        } else {
            v = contrastAboutMidGrey(v, op.brightness, op.contrast);
        }
    }
    return v;
}

// Whether every value the matrix makes of inputs in 0...1 has a magnitude below `limit`.
bool staysBelow(const Mat3& m, double limit) {
    for (const Vec3& row : m) {
        double high = 0, low = 0;
        for (double k : row) {
            (k > 0 ? high : low) += k;
        }
        if (!(high < limit) || !(-low < limit)) {
            return false;
        }
    }
    return true;
}

std::uint8_t encode8(double linear) {
    const double e = linearToSrgb(std::clamp(linear, 0.0, 1.0));
    return static_cast<std::uint8_t>(std::lround(e * 255.0));
}

Mat3 saturationMatrix(double s) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = (1 - s) * kRec709Luma[j] + (i == j ? s : 0);
        }
    }
    return m;
}

}  // namespace

float decodeByte(int value) {
    const float x = static_cast<float>(value) * (1.0f / 255.0f);
    if (x <= kDecodeToe) {
        return x * (1.0f / 12.92f);
    }
    float p = kDecodePolynomial[7];
    for (int k = 6; k >= 0; --k) {
        p = std::fmaf(p, x, kDecodePolynomial[k]);
    }
    return p;
}

int ColorProgram::curveIndex(float v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t mag = std::clamp(bits & 0x7fffffffu, kCurveMinBits, kCurveMaxBits - 1);
    return static_cast<int>((mag - kCurveMinBits) >> kCurveShift) + ((bits >> 31) ? kCurveHalf : 0);
}

void applyStagesExactly(const std::vector<ColorStage>& stages, const std::uint8_t in[4],
                        std::uint8_t out[4]) {
    out[3] = in[3];
    if (in[3] == 0) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    const double a = in[3] / 255.0;
    Vec3 c = {srgbToLinear(in[2] / 255.0 / a), srgbToLinear(in[1] / 255.0 / a),
              srgbToLinear(in[0] / 255.0 / a)};
    for (const ColorStage& s : stages) {
        c = applyStage(s, c);
    }
    auto byte = [&](double linear) {
        return static_cast<std::uint8_t>(
            std::lround(std::clamp(linearToSrgb(linear), 0.0, 1.0) * a * 255.0));
    };
    out[0] = byte(c[2]);
    out[1] = byte(c[1]);
    out[2] = byte(c[0]);
}

std::shared_ptr<const ColorProgram> compileColorProgram(const std::vector<ColorStage>& stages) {
    auto program = std::make_shared<ColorProgram>();
    program->requested = stages;
    for (const ColorStage& s : stages) {
        if (!isIdentity(s)) {
            program->stages.push_back(s);
        }
    }
    if (program->stages.empty()) {
        return program;
    }
    // Leading linear stages fold into one matrix; after the first per-channel operation
    // only per-channel operations may follow.
    Mat3 matrix = identityMatrix();
    std::vector<ScalarOp> ops;
    bool fast = true;
    auto addMatrix = [&](const Mat3& m) {
        if (m == identityMatrix()) {
            return;
        }
        if (!ops.empty()) {
            fast = false;
        }
        matrix = multiply(m, matrix);
    };
    for (const ColorStage& s : program->stages) {
        if (const auto* wb = std::get_if<WhiteBalanceStage>(&s)) {
            addMatrix(wb->matrix);
        } else if (const auto* g = std::get_if<GammaStage>(&s)) {
            ops.push_back({true, g->power, 1, 0});
        } else {
            const auto& cc = std::get<ColorControlsStage>(s);
            if (cc.saturation != 1) {
                addMatrix(saturationMatrix(cc.saturation));
            }
            ops.push_back({false, 1, cc.brightness, cc.contrast});
        }
    }
    auto curve = [&](double v) { return encode8(applyScalar(ops, v)); };
    // The table stands for the curve where the matrix cannot reach beyond its range, or
    // where the curve is flat beyond it.
    const double hi = std::bit_cast<float>(ColorProgram::kCurveMaxBits);
    if (!staysBelow(matrix, hi) && (curve(hi) != curve(1e6) || curve(-hi) != curve(-1e6))) {
        fast = false;
    }
    if (!fast) {
        program->kind = ColorProgram::Kind::slow;
        return program;
    }
    if (matrix == identityMatrix()) {
        program->kind = ColorProgram::Kind::perChannel;
        for (int v = 0; v < 256; ++v) {
            const std::uint32_t r = curve(srgbToLinear(v / 255.0));
            for (int c = 0; c < 3; ++c) {
                program->channelWords[static_cast<std::size_t>(c)][static_cast<std::size_t>(v)] =
                    r << (8 * c);
            }
        }
        return program;
    }
    program->kind = ColorProgram::Kind::matrixCurve;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            program->matrix[static_cast<std::size_t>(i * 3 + j)] = static_cast<float>(matrix[i][j]);
        }
    }
    program->columns.assign(3 * 256 * 4, 0.0f);
    for (int v = 0; v < 256; ++v) {
        const float lin = decodeByte(v);
        program->linear[static_cast<std::size_t>(v)] = lin;
        for (int input = 0; input < 3; ++input) {  // b, g, r
            const int column = 2 - input;          // the matrix's r, g, b column
            float* out = &program->columns[static_cast<std::size_t>((input * 256 + v) * 4)];
            for (int row = 0; row < 3; ++row) {
                out[row] = program->matrix[static_cast<std::size_t>(row * 3 + column)] * lin;
            }
        }
    }
    // Padded: the vector kernels read four bytes at an entry.
    program->curveTable.resize(ColorProgram::kCurveEntries + 4);
    auto magnitude = [](int i) -> double {
        // The middle of each step; the first step holds the values that count as 0.
        return i == 0 ? 0.0
                      : std::bit_cast<float>(
                            ColorProgram::kCurveMinBits +
                            (static_cast<std::uint32_t>(i) << ColorProgram::kCurveShift) +
                            (1u << (ColorProgram::kCurveShift - 1)));
    };
    // Rebuilt whenever a slider moves, so spare the powers where the answer is known: with
    // every operation increasing, the curve is monotonic, flat up to where it leaves its
    // value at 0 and flat again from where it reaches its limit, on each side.
    const bool increasing = std::all_of(ops.begin(), ops.end(), [](const ScalarOp& op) {
        return op.isPower ? op.power > 0 : op.contrast > 0;
    });
    const std::uint8_t atZero = curve(0.0);
    for (int side = 0; side < 2; ++side) {
        const double sign = side == 0 ? 1.0 : -1.0;
        const std::uint8_t limit = curve(sign * hi);
        std::uint8_t* table = program->curveTable.data() + side * ColorProgram::kCurveHalf;
        auto at = [&](int i) { return curve(sign * magnitude(i)); };
        // The first index in [from, to) where `pred` holds (pred monotonic), else `to`.
        auto firstWhere = [&](int from, int to, auto pred) {
            while (from < to) {
                const int mid = from + (to - from) / 2;
                if (pred(at(mid))) {
                    to = mid;
                } else {
                    from = mid + 1;
                }
            }
            return from;
        };
        int begin = 1;
        int end = ColorProgram::kCurveHalf;
        if (increasing) {
            begin = firstWhere(1, end, [&](std::uint8_t v) { return v != atZero; });
            end = firstWhere(begin, end, [&](std::uint8_t v) { return v == limit; });
        }
        table[0] = atZero;
        std::fill(table + 1, table + begin, atZero);
        for (int i = begin; i < end; ++i) {
            table[i] = at(i);
        }
        std::fill(table + end, table + ColorProgram::kCurveHalf, limit);
    }
    const std::uint8_t* negatives = program->curveTable.data() + ColorProgram::kCurveHalf;
    program->negativesAsZero =
        std::all_of(negatives, negatives + ColorProgram::kCurveHalf,
                    [&](std::uint8_t v) { return v == program->curveTable[0]; });
    return program;
}

}  // namespace corvane::image
