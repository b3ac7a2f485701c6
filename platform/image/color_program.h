#pragma once
// A chain of colour stages compiled for the fast renderer. The input of a program is a
// bilinear sample in 8.8 fixed point (encoded value x 256, 0...65280); the output is the
// encoded 8-bit value. Shapes:
// - perChannel: every stage works on each channel alone (gamma, colour controls at
//   saturation 1): one table from the 16-bit sample to the 8-bit result;
// - matrixCurve: a 3x3 matrix in linear light (white balance, saturation) followed by
//   per-channel stages: a table decodes the sample, then the matrix, then a table indexed
//   by the float's exponent and leading mantissa bits (fine steps near black, where the
//   curves are steep) gives the 8-bit result;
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
    std::vector<ColorStage> requested;       // as asked for (the cache's key)
    std::vector<ColorStage> stages;          // application order, identities dropped
    std::array<float, 9> matrix{};           // rows, for matrixCurve
    std::vector<std::uint8_t> channelTable;  // perChannel: kSampleCount entries
    std::vector<std::uint8_t> curveTable;    // matrixCurve: kCurveEntries entries

    static constexpr int kSampleCount = 255 * 256 + 1;
    // Float bits of the smallest and (exclusive) largest magnitudes the curve table tells
    // apart: 2^-22 and 2; 2048 steps per octave, fine enough where a contrast above 1
    // crosses black and the sRGB toe is steep. Smaller magnitudes count as 0.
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

// Linear light of each 8.8 encoded sample, kSampleCount entries.
[[nodiscard]] const float* linearOfSample();

// The reference arithmetic for one pixel: 8.8 encoded samples in, rounded 8-bit out.
void applyStagesExactly(const std::vector<ColorStage>& stages, const std::uint16_t bgr[3],
                        std::uint8_t out[3]);

}  // namespace corvane::image
