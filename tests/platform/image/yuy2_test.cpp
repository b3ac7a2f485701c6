#include "platform/image/yuy2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/platform/image/test_images.h"

namespace corvane::image {
namespace {

std::vector<std::uint8_t> pack(Isa isa, const std::vector<std::uint8_t>& bgra, int count,
                               std::size_t outOffset = 0) {
    // Room on both sides, so that a kernel writing past its row shows.
    std::vector<std::uint8_t> out(outOffset + static_cast<std::size_t>((count + 1) / 2) * 4 + 64,
                                  0xEE);
    yuy2RowFor(isa)(bgra.data(), count, out.data() + outOffset);
    storeFence();
    return {out.begin() + static_cast<std::ptrdiff_t>(outOffset), out.end()};
}

TEST(Yuy2Scalar, IsLimitedRangeBt601) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bgra;  // two pixels
        std::vector<std::uint8_t> yuy2;
    };
    const Case cases[] = {
        {"white", {255, 255, 255, 255, 255, 255, 255, 255}, {235, 128, 235, 128}},
        {"black", {0, 0, 0, 255, 0, 0, 0, 255}, {16, 128, 16, 128}},
        {"red", {0, 0, 255, 255, 0, 0, 255, 255}, {82, 90, 82, 240}},
        {"blue", {255, 0, 0, 255, 255, 0, 0, 255}, {41, 240, 41, 110}},
        // Chroma of the pair's average: (255 + 0 + 1) >> 1 = 128 per channel.
        {"white then black", {255, 255, 255, 255, 0, 0, 0, 255}, {235, 128, 16, 128}},
        // Alpha plays no part.
        {"black, transparent", {0, 0, 0, 0, 0, 0, 0, 0}, {16, 128, 16, 128}},
    };
    for (const auto& c : cases) {
        auto out = pack(Isa::scalar, c.bgra, 2);
        out.resize(4);
        EXPECT_EQ(out, c.yuy2) << c.what;
    }
    // A lone last pixel is its own pair; nothing is written past its four bytes.
    auto out = pack(Isa::scalar, {0, 0, 255, 255}, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 5),
              (std::vector<std::uint8_t>{82, 90, 82, 240, 0xEE}));
}

// Every vector kernel against the scalar definition, at awkward widths and with the output
// aligned (streaming stores) and not. A set this processor lacks (or that CORVANE_KERNELS
// leaves out) is skipped: yuy2RowFor() would hand out a lower set.
class Yuy2Kernels : public ::testing::TestWithParam<Isa> {
  protected:
    void SetUp() override {
        if (usableIsa(GetParam()) != GetParam()) {
            GTEST_SKIP() << isaName(GetParam()) << " kernels do not run here: the widest set is "
                         << isaName(bestIsa());
        }
    }
};

TEST_P(Yuy2Kernels, MatchTheScalarDefinitionExactly) {
    std::mt19937 rng{26};
    for (int count : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 127, 1919, 1920}) {
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(count) * 4);
        for (auto& b : bgra) {
            b = static_cast<std::uint8_t>(rng());
        }
        // The extremes of every channel, where a lane that overflowed would show.
        for (std::size_t i = 0; i + 4 <= bgra.size() && i < 64; i += 4) {
            for (int c = 0; c < 4; ++c) {
                bgra[i + static_cast<std::size_t>(c)] = ((i / 4) >> c) & 1 ? 255 : 0;
            }
        }
        for (std::size_t offset : {std::size_t{0}, std::size_t{2}}) {
            EXPECT_EQ(pack(GetParam(), bgra, count, offset), pack(Isa::scalar, bgra, count, offset))
                << count << " pixels, output offset " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EverySet, Yuy2Kernels,
                         ::testing::Values(Isa::sse41, Isa::avx2, Isa::avx512),
                         testing::isaParamName);

}  // namespace
}  // namespace corvane::image
