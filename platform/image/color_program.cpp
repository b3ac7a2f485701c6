#include "platform/image/color_program.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvane::image {
namespace {

// A per-channel operation: v -> sign(v)|v|^power, or v -> v * scale + offset.
struct ScalarOp {
    bool isPower;
    double power, scale, offset;
};

double applyScalar(const std::vector<ScalarOp>& ops, double v) {
    for (const ScalarOp& op : ops) {
        if (op.isPower) {
            const double m = std::pow(std::fabs(v), op.power);
            v = v < 0 ? -m : m;
        } else {
            v = v * op.scale + op.offset;
        }
    }
    return v;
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

int ColorProgram::curveIndex(float v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t mag = std::clamp(bits & 0x7fffffffu, kCurveMinBits, kCurveMaxBits - 1);
    return static_cast<int>((mag - kCurveMinBits) >> kCurveShift) + ((bits >> 31) ? kCurveHalf : 0);
}

const float* linearOfSample() {
    static const std::vector<float> table = [] {
        std::vector<float> t(ColorProgram::kSampleCount);
        for (int i = 0; i < ColorProgram::kSampleCount; ++i) {
            t[static_cast<std::size_t>(i)] = static_cast<float>(srgbToLinear(i / 65280.0));
        }
        return t;
    }();
    return table.data();
}

void applyStagesExactly(const std::vector<ColorStage>& stages, const std::uint16_t bgr[3],
                        std::uint8_t out[3]) {
    Vec3 c = {srgbToLinear(bgr[2] / 65280.0), srgbToLinear(bgr[1] / 65280.0),
              srgbToLinear(bgr[0] / 65280.0)};
    for (const ColorStage& s : stages) {
        c = applyStage(s, c);
    }
    out[0] = encode8(c[2]);
    out[1] = encode8(c[1]);
    out[2] = encode8(c[0]);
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
            ops.push_back({false, 1, cc.contrast, (cc.brightness - 0.5) * cc.contrast + 0.5});
        }
    }
    auto curve = [&](double v) { return encode8(applyScalar(ops, v)); };
    // Beyond the table's range the curve must be flat, or the table cannot stand for it.
    const double hi = std::bit_cast<float>(ColorProgram::kCurveMaxBits);
    if (curve(hi) != curve(1e6) || curve(-hi) != curve(-1e6)) {
        fast = false;
    }
    if (!fast) {
        program->kind = ColorProgram::Kind::slow;
        return program;
    }
    if (matrix == identityMatrix()) {
        program->kind = ColorProgram::Kind::perChannel;
        program->channelTable.resize(ColorProgram::kSampleCount + 4);
        // Exact per sample: no second rounding through the curve table.
        for (int i = 0; i < ColorProgram::kSampleCount; ++i) {
            program->channelTable[static_cast<std::size_t>(i)] = curve(srgbToLinear(i / 65280.0));
        }
    } else {
        program->kind = ColorProgram::Kind::matrixCurve;
        // Padded: the vector kernels read four bytes at an entry.
        program->curveTable.resize(ColorProgram::kCurveEntries + 4);
        for (int i = 0; i < ColorProgram::kCurveHalf; ++i) {
            // The middle of each step; the first step holds the values that count as 0.
            const double mag = i == 0
                                   ? 0.0
                                   : std::bit_cast<float>(ColorProgram::kCurveMinBits +
                                                          (static_cast<std::uint32_t>(i)
                                                           << ColorProgram::kCurveShift) +
                                                          (1u << (ColorProgram::kCurveShift - 1)));
            program->curveTable[static_cast<std::size_t>(i)] = curve(mag);
            program->curveTable[static_cast<std::size_t>(i + ColorProgram::kCurveHalf)] =
                curve(-mag);
        }

        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                program->matrix[static_cast<std::size_t>(i * 3 + j)] =
                    static_cast<float>(matrix[i][j]);
            }
        }
    }
    return program;
}

}  // namespace corvane::image
