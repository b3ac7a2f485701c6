#include "platform/image/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/image/color_program.h"
#include "tests/platform/image/test_images.h"

namespace corvane::image {
namespace {

// Every vector kernel against the scalar definition, at awkward lengths. A set this
// processor lacks (or that CORVANE_KERNELS leaves out) is skipped: kernelsFor() would hand
// out a lower set, and the comparison would pass without testing the set it names.
class KernelsTest : public ::testing::TestWithParam<Isa> {
  protected:
    void SetUp() override {
        if (usableIsa(GetParam()) != GetParam()) {
            GTEST_SKIP() << isaName(GetParam()) << " kernels do not run here: the widest set is "
                         << isaName(bestIsa()) << " (processor: " << isaName(processorIsa()) << ")";
        }
    }

    const Kernels& scalar = kernelsFor(Isa::scalar);
    const Kernels& fast = kernelsFor(GetParam());
    std::mt19937 rng{7};

    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) {
            b = static_cast<std::uint8_t>(rng());
        }
        return v;
    }
    std::vector<std::uint16_t> samples(std::size_t n) {
        std::vector<std::uint16_t> v(n);
        for (auto& s : v) {
            s = static_cast<std::uint16_t>(rng() % (255 * 256 + 1));
        }
        return v;
    }
};

constexpr int kLengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 100, 127, 128, 129, 300};

TEST_P(KernelsTest, HorizontalWidenVerticalNarrowMatchExactly) {
    for (int n : kLengths) {
        const int srcWidth = n + 5;
        auto src = bytes(static_cast<std::size_t>(srcWidth) * 4);
        std::vector<std::int32_t> xs(static_cast<std::size_t>(n));
        std::vector<std::uint32_t> w(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            xs[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(rng() % (srcWidth - 1));
            const std::uint32_t f = rng() % 4097;
            w[static_cast<std::size_t>(i)] = (4096 - f) | (f << 16);
        }
        std::vector<std::uint16_t> a(static_cast<std::size_t>(n) * 4), b(a.size());
        scalar.horizontal(src.data(), xs.data(), w.data(), n, a.data());
        fast.horizontal(src.data(), xs.data(), w.data(), n, b.data());
        EXPECT_EQ(a, b) << "horizontal " << n;

        scalar.widen(src.data(), n, a.data());
        fast.widen(src.data(), n, b.data());
        EXPECT_EQ(a, b) << "widen " << n;

        auto top = samples(a.size());
        auto bottom = samples(a.size());
        for (int f : {1, 77, 2048, 4095}) {
            scalar.vertical(top.data(), bottom.data(), f, n, a.data());
            fast.vertical(top.data(), bottom.data(), f, n, b.data());
            EXPECT_EQ(a, b) << "vertical " << n << " f " << f;
            std::vector<std::uint8_t> n1(a.size()), n2(a.size());
            scalar.verticalNarrow(top.data(), bottom.data(), f, n, n1.data());
            fast.verticalNarrow(top.data(), bottom.data(), f, n, n2.data());
            EXPECT_EQ(n1, n2) << "verticalNarrow " << n << " f " << f;
        }
        std::vector<std::uint8_t> o1(a.size()), o2(a.size());
        scalar.narrow(top.data(), n, o1.data());
        fast.narrow(top.data(), n, o2.data());
        EXPECT_EQ(o1, o2) << "narrow " << n;
    }
}

TEST_P(KernelsTest, ColourKernelsMatch) {
    auto perChannel = compileColorProgram({GammaStage{0.4}, ColorControlsStage{1, 0, 2}});
    // A contrast below 1 lifts negative values above 0; one above 1 sends them all to 0,
    // which lets the vector kernels skip the negative half of the curve.
    const WhiteBalanceStage warm{whiteBalanceMatrix(9000, 20, 6500, 0)};
    auto lifting = compileColorProgram({warm, GammaStage{2.5}, ColorControlsStage{1, 0, 0.5}});
    auto steep = compileColorProgram({warm, GammaStage{0.6}, ColorControlsStage{1, 0, 1.4}});
    ASSERT_EQ(perChannel->kind, ColorProgram::Kind::perChannel);
    ASSERT_EQ(lifting->kind, ColorProgram::Kind::matrixCurve);
    ASSERT_EQ(steep->kind, ColorProgram::Kind::matrixCurve);
    EXPECT_FALSE(lifting->negativesAsZero);
    EXPECT_TRUE(steep->negativesAsZero);
    for (int n : kLengths) {
        // Opaque, then one translucent pixel at each end and in the middle: the kernels
        // tell whether every pixel was opaque.
        for (int translucent : {-1, 0, n / 2, n - 1}) {
            auto in = bytes(static_cast<std::size_t>(n) * 4);
            for (int i = 0; i < n; ++i) {
                in[static_cast<std::size_t>(i) * 4 + 3] = i == translucent ? 254 : 255;
            }
            const bool opaque = translucent < 0;
            const std::string where =
                "length " + std::to_string(n) + " translucent " + std::to_string(translucent);
            std::vector<std::uint8_t> a(in.size()), b(in.size());
            EXPECT_EQ(scalar.perChannel(in.data(), n, *perChannel, a.data()), opaque) << where;
            EXPECT_EQ(fast.perChannel(in.data(), n, *perChannel, b.data()), opaque) << where;
            EXPECT_EQ(a, b) << "perChannel " << where;
            for (const auto* matrix : {lifting.get(), steep.get()}) {
                EXPECT_EQ(scalar.matrixCurve(in.data(), n, *matrix, a.data()), opaque) << where;
                EXPECT_EQ(fast.matrixCurve(in.data(), n, *matrix, b.data()), opaque) << where;
                EXPECT_EQ(a, b) << "matrixCurve " << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, KernelsTest, ::testing::Values(Isa::sse41, Isa::avx2, Isa::avx512),
                         testing::isaParamName);

// The curve table skips the flat ends of monotonic curves; every entry must still be what
// the stages give for that step's value.
TEST(ColorProgramTest, CurveTableHoldsTheStagesAtEveryStep) {
    const Mat3 warm = whiteBalanceMatrix(9000, 30, 6500, 0);
    for (auto [power, contrast] :
         {std::pair{0.4, 2.0}, std::pair{2.5, 0.5}, std::pair{1.0, 1.7}, std::pair{0.7, -1.0}}) {
        auto program = compileColorProgram(
            {WhiteBalanceStage{warm}, GammaStage{power}, ColorControlsStage{1, 0, contrast}});
        ASSERT_EQ(program->kind, ColorProgram::Kind::matrixCurve) << power << " " << contrast;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < ColorProgram::kCurveHalf; ++i) {
                const double mag =
                    i == 0 ? 0.0
                           : std::bit_cast<float>(
                                 ColorProgram::kCurveMinBits +
                                 (static_cast<std::uint32_t>(i) << ColorProgram::kCurveShift) +
                                 (1u << (ColorProgram::kCurveShift - 1)));
                const double v = side == 0 ? mag : -mag;
                Vec3 c = applyStage(GammaStage{power}, Vec3{v, v, v});
                c = applyStage(ColorControlsStage{1, 0, contrast}, c);
                const auto expected = static_cast<int>(std::lround(
                    std::clamp(linearToSrgb(std::clamp(c[0], 0.0, 1.0)), 0.0, 1.0) * 255));
                ASSERT_EQ(
                    program
                        ->curveTable[static_cast<std::size_t>(side * ColorProgram::kCurveHalf + i)],
                    expected)
                    << power << " " << contrast << " side " << side << " step " << i;
            }
        }
    }
}

TEST(ColorProgramTest, ShapesFollowTheStages) {
    EXPECT_EQ(compileColorProgram({})->kind, ColorProgram::Kind::none);
    EXPECT_EQ(compileColorProgram({GammaStage{1}, ColorControlsStage{}})->kind,
              ColorProgram::Kind::none);
    EXPECT_EQ(compileColorProgram({GammaStage{0.4}})->kind, ColorProgram::Kind::perChannel);
    EXPECT_EQ(compileColorProgram({ColorControlsStage{0.5, 0, 1}})->kind,
              ColorProgram::Kind::matrixCurve);
    // A matrix after a curve cannot be folded.
    EXPECT_EQ(compileColorProgram({GammaStage{0.4}, ColorControlsStage{0.5, 0, 1}})->kind,
              ColorProgram::Kind::slow);
}

}  // namespace
}  // namespace corvane::image
