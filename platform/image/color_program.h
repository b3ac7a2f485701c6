#pragma once
// A chain of colour stages compiled for the fast renderer. The renderer applies the chain
// to the source pixels its bilinear taps read (8-bit, sRGB-encoded), so every table is
// indexed by an exact 8-bit value. Shapes:
// - perChannel: every stage works on each channel alone (gamma, colour controls at
//   saturation 1): one 256-entry table, exact;
// - matrixCurve: a 3x3 matrix in linear light (white balance, saturation) followed by
//   per-channel stages: the decoded channels times the matrix, then a table indexed by the
//   float's exponent and leading mantissa bits (fine steps near black, where a contrast
//   above 1 and the sRGB toe are steep) gives the 8-bit result;
// - slow: anything else, evaluated per pixel with the reference arithmetic.
// Thread: immutable once built, any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/color_math.h"

namespace corvane::image {

struct ColorProgram {
    enum class Kind { none, perChannel, matrixCurve, slow };
    Kind kind = Kind::none;
    std::vector<ColorStage> requested;  // as asked for (the cache's key)
    std::vector<ColorStage> stages;     // application order, identities dropped

    // perChannel: the result of each 8-bit value, placed at the channel's byte of a BGRA
    // pixel (blue, green, red).
    std::array<std::array<std::uint32_t, 256>, 3> channelWords{};
    // matrixCurve: decodeByte of each 8-bit value; the matrix (rows r, g, b; columns
    // r, g, b); per input channel (b, g, r) the column times the linear value, as
    // (r, g, b, 0) for the SSE kernel; the curve table (kCurveEntries + 4 padding bytes).
    std::array<float, 256> linear{};
    std::array<float, 9> matrix{};
    std::vector<float> columns;
    std::vector<std::uint8_t> curveTable;
    // Every negative value gives what 0 gives (the common case: a contrast of at least 1),
    // so the vector kernels may clamp negatives to the first entry instead of reading the
    // negative half; the result is the same.
    bool negativesAsZero = false;

    // Float bits of the smallest and (exclusive) largest magnitudes the curve table tells
    // apart: 2^-22 and 2; 2048 steps per octave. Smaller magnitudes count as 0.
    static constexpr std::uint32_t kCurveMinBits = 0x34800000u;
    static constexpr std::uint32_t kCurveMaxBits = 0x40000000u;
    static constexpr int kCurveShift = 12;
    static constexpr int kCurveHalf =
        static_cast<int>((kCurveMaxBits - kCurveMinBits) >> kCurveShift);
    static constexpr int kCurveEntries = 2 * kCurveHalf;

    // The curve table's index of a linear value: magnitudes first, then negatives.
    [[nodiscard]] static int curveIndex(float v);
};

[[nodiscard]] std::shared_ptr<const ColorProgram> compileColorProgram(
    const std::vector<ColorStage>& stages);

// sRGB decode of an 8-bit value as the vector kernels compute it (no table, so no gathers):
// the linear toe, and above it a degree-7 polynomial fitted at Chebyshev nodes to
// ((x + 0.055) / 1.055)^2.4 on [0.04045, 1] (absolute error below 3.1e-6), evaluated with
// fused multiply-adds so that every kernel gets the same bits.
inline constexpr float kDecodeToe = 0.04045f;
inline constexpr float kDecodePolynomial[8] = {
    0.0008807194535620511f, 0.03430785611271858f, 0.49808114767074585f,  0.7859929203987122f,
    -0.6167091131210327f,   0.48196670413017273f, -0.23517611622810364f, 0.05065664276480675f};
[[nodiscard]] float decodeByte(int value);

// The reference arithmetic on one stored pixel (BGRA, premultiplied), clamped and rounded:
// unpremultiply, decode, the stages, encode, clamp, premultiply. Alpha is kept.
void applyStagesExactly(const std::vector<ColorStage>& stages, const std::uint8_t in[4],
                        std::uint8_t out[4]);

}  // namespace corvane::image
