#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/graphics/bitmap_context.h"
#include "platform/graphics/text_line.h"

namespace corvane::graphics {
namespace {

TEST(ComponentByteTest, RoundsToTheNearestByteAndClamps) {
    struct Case {
        double component;
        int byte;
    };
    for (const Case c :
         {Case{0.0, 0}, Case{1.0, 255}, Case{0.07, 18}, Case{0.08, 20}, Case{0.55, 140},
          Case{0.58, 148}, Case{-0.5, 0}, Case{1.5, 255}, Case{0.5, 128}}) {
        EXPECT_EQ(componentByte(c.component), c.byte) << c.component;
    }
}

TEST(BitmapContextTest, RefusesLayoutsOtherThanPremultipliedBgra) {
    std::vector<std::uint8_t> memory(16 * 4 * 4);
    struct Case {
        int width;
        int height;
        int bits;
        std::size_t bytesPerRow;
        std::uint32_t info;
    };
    for (const Case c :
         {Case{0, 4, 8, 64, 0x2002}, Case{16, 0, 8, 64, 0x2002}, Case{16, 4, 16, 64, 0x2002},
          Case{16, 4, 8, 60, 0x2002}, Case{16, 4, 8, 66, 0x2002}, Case{16, 4, 8, 64, 0x4001}}) {
        EXPECT_FALSE(BitmapContext::create(memory.data(), c.width, c.height, c.bits, c.bytesPerRow,
                                           ColorSpace::deviceRGB, c.info));
    }
    EXPECT_FALSE(BitmapContext::create(nullptr, 16, 4, 8, 64, ColorSpace::deviceRGB, 0x2002));
    EXPECT_TRUE(BitmapContext::create(memory.data(), 16, 4, 8, 64, ColorSpace::deviceRGB, 0x2002));
    EXPECT_TRUE(BitmapContext::create(memory.data(), 15, 4, 8, 64, ColorSpace::deviceRGB, 0x2002))
        << "rows may be padded";
}

TEST(BitmapContextTest, FillsInBottomLeftCoordinatesWritingBgraBytes) {
    constexpr int kWidth = 4;
    constexpr int kHeight = 3;
    std::vector<std::uint8_t> memory(kWidth * 4 * kHeight, 0);
    auto context =
        BitmapContext::create(memory.data(), kWidth, kHeight, 8, kWidth * 4, ColorSpace::deviceRGB,
                              kBitmapInfoPremultipliedFirst32Little);
    ASSERT_TRUE(context);
    context->fillRect({0, 0, kWidth, kHeight}, {0.07, 0.07, 0.08, 1.0});
    context->fillRect({1, 0, 2, 1}, {1.0, 0.5, 0.0, 1.0});  // the bottom row, middle two pixels
    context->flush();
    auto at = [&](int x, int yFromTop) {
        const std::uint8_t* p = memory.data() + (yFromTop * kWidth + x) * 4;
        return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<std::uint8_t, 4> background{20, 18, 18, 255};
    const std::array<std::uint8_t, 4> orange{0, 128, 255, 255};
    EXPECT_EQ(at(0, 0), background);
    EXPECT_EQ(at(1, 2), orange);
    EXPECT_EQ(at(2, 2), orange);
    EXPECT_EQ(at(3, 2), background);
    EXPECT_EQ(at(1, 1), background);
}

TEST(FontTest, AHelveticaLikeRequestFindsTheFontOrTheStandIn) {
    const std::string family = resolveFontFamily("HelveticaNeue");
    EXPECT_TRUE(family == "Helvetica Neue" || family == "HelveticaNeue" || family == "Nimbus Sans")
        << family;
    EXPECT_EQ(resolveFontFamily("Nimbus Sans"), "Nimbus Sans")
        << "fonts-urw-base35 is a dependency";
    EXPECT_EQ(resolveFontFamily("No Such Family 12345"), "Nimbus Sans");
    EXPECT_FALSE(Font::create("Nimbus Sans", 0));
}

TEST(TextLineTest, BoundsScaleWithTheFontSizeAndStartAtTheBaselineOrigin) {
    auto small = TextLine::create("Corvane", Font::create("HelveticaNeue", 20), {});
    auto large = TextLine::create("Corvane", Font::create("HelveticaNeue", 40), {});
    ASSERT_TRUE(small && large);
    const Rect a = small->bounds();
    const Rect b = large->bounds();
    EXPECT_EQ(a.x, 0);
    EXPECT_LT(a.y, 0) << "the descent lies below the baseline";
    EXPECT_NEAR(b.width / a.width, 2.0, 0.02);
    EXPECT_NEAR(b.height / a.height, 2.0, 0.02);
    const Rect ink = large->inkBounds();
    EXPECT_GT(ink.height, 40 * 0.6);
    EXPECT_LT(ink.height, b.height);
}

TEST(TextLineTest, RefusesInvalidUtf8) {
    EXPECT_FALSE(TextLine::create("bad \xC3", Font::create("Nimbus Sans", 12), {}));
    EXPECT_FALSE(TextLine::create("ok", nullptr, {}));
}

}  // namespace
}  // namespace corvane::graphics
