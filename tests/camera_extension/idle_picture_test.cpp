// The idle picture at 1920 × 1080, checked from its pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "camera_extension/idle_frame.h"
#include "platform/graphics/text_line.h"
#include "platform/media/pixel_buffer.h"

namespace corvane {
namespace {

using Bgra = std::array<std::uint8_t, 4>;
// Draws the idle picture once per test into a 1920 × 1080 buffer and judges it from the pixels
// alone. SetUp finds the box around everything that differs from the background, and builds the
// same text line separately, so the tests can compare measured ink with the font's own metrics.
// Pixel rows count from the top while text metrics count from the bottom, so positions are
// converted before they are compared. The last test needs no fixture and checks the cached
// rendering against direct drawing.
constexpr Bgra kBackground{20, 18, 18, 255};  // 0.08, 0.07, 0.07 as B, G, R
// Components are scaled by 255 and rounded: 0.58 gives 147.9, stored as 148, and 0.55 gives
// 140.25, stored as 140. Each colour channel is brighter than the background's, which the range
// check relies on.
constexpr Bgra kText{148, 140, 140, 255};     // 0.58, 0.55, 0.55

class IdlePictureTest : public ::testing::Test {
  protected:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;

    void SetUp() override {
        buffer = media::PixelBuffer::create(kWidth, kHeight);
        ASSERT_TRUE(buffer);
        // The lock is held until TearDown, because pixel() reads through the base address during
        // the whole test.
        ASSERT_TRUE(buffer->lock(media::LockFlags::readWrite));
        auto context = graphics::BitmapContext::create(
            buffer->baseAddress(), kWidth, kHeight, 8, buffer->bytesPerRow(),
            graphics::ColorSpace::deviceRGB, graphics::kBitmapInfoPremultipliedFirst32Little);
        ASSERT_TRUE(context);
        drawIdleFrame(*context, kWidth, kHeight);
        // Drawing is finished and the context gone before the first pixel is read.
        context.reset();
        // Ink box in top-left pixel coordinates.
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                if (pixel(x, y) != kBackground) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        // Uses the size rule for the drawn text, 0.045 of the height: 0.045 × 1080 = 48.6.
        line = graphics::TextLine::create(
            kIdleText, graphics::Font::create(kIdleFontName, 0.045 * kHeight), kIdleTextColor);
        ASSERT_TRUE(line);
    }
    void TearDown() override { buffer->unlock(media::LockFlags::readWrite); }

    [[nodiscard]] Bgra pixel(int x, int y) const {
        // Rows are bytesPerRow apart, which may be more than width × 4. Coordinates are not
        // checked, so callers must stay inside the picture.
        const std::uint8_t* p = buffer->baseAddress() +
                                static_cast<std::size_t>(y) * buffer->bytesPerRow() +
                                static_cast<std::size_t>(x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    std::shared_ptr<media::PixelBuffer> buffer;
    std::unique_ptr<graphics::TextLine> line;
    // The box starts inside out, so the first ink pixel sets all four edges. With no ink, the
    // width comes out as -1920 and the size checks fail.
    int left = kWidth;
    int right = -1;
    int top = kHeight;
    int bottom = -1;
};

TEST_F(IdlePictureTest, TheBackgroundAndTextColoursAreTheGivenOnesAndEveryPixelLiesBetween) {
    EXPECT_EQ(pixel(0, 0), kBackground);
    EXPECT_EQ(pixel(kWidth - 1, kHeight - 1), kBackground);
    EXPECT_EQ(pixel(kWidth / 2, 100), kBackground);
    std::size_t background = 0;
    std::size_t text = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Bgra p = pixel(x, y);
            background += p == kBackground;
            text += p == kText;
            ASSERT_EQ(p[3], 255);
            // Smoothed glyph edges are blends of the two colours, so each channel must stay
            // between them; a wrong channel order or a third colour would fall outside.
            for (int c = 0; c < 3; ++c) {
                ASSERT_GE(p[c], kBackground[c]) << x << "," << y;
                ASSERT_LE(p[c], kText[c]) << x << "," << y;
            }
        }
    }
    // The text fits in about 826 × 49 pixels, some 2 % of the picture, so 95 % leaves ample room.
    EXPECT_GT(background, static_cast<std::size_t>(kWidth * kHeight) * 95 / 100);
    EXPECT_GT(text, 1000U) << "glyph stems are drawn in the full text colour";
}

TEST_F(IdlePictureTest, TheTextIsSetAtFortyEightPointSixPixels) {
    EXPECT_DOUBLE_EQ(line->font().size(), 48.6);
    const graphics::Rect bounds = line->bounds();
    // Line height (ascent + descent) of a Helvetica-like face is 1 to 1.2 em.
    EXPECT_GT(bounds.height, 48.6 * 0.95);
    EXPECT_LT(bounds.height, 48.6 * 1.35);
    // From the pixels: capital C to the descender of p spans cap height + descender, about
    // 0.93 em in Helvetica's proportions.
    const int inkHeight = bottom - top + 1;
    EXPECT_GT(inkHeight, 48.6 * 0.85);
    EXPECT_LT(inkHeight, 48.6 * 1.0);
    const int inkWidth = right - left + 1;
    // The limits are about 632 and 826 pixels, wide enough for fonts of slightly different widths.
    EXPECT_GT(inkWidth, 48.6 * 13);
    EXPECT_LT(inkWidth, 48.6 * 17);
}

TEST_F(IdlePictureTest, TheLineIsCentredByItsBoundsWithItsBaselineAtHalfTheRemainingHeight) {
    const graphics::Rect bounds = line->bounds();
    const graphics::Rect ink = line->inkBounds();
    // The rule, in bottom-left coordinates.
    const double x = (kWidth - bounds.width) * 0.5;
    // This places the baseline, not the lower edge of the bounds, so the text sits lower than a
    // truly centred box by its descent. For a height of 58 the baseline is 511 from the bottom, in
    // row 569.
    const double baselineFromBottom = (kHeight - bounds.height) * 0.5;
    const double baselineRow = kHeight - baselineFromBottom;  // top-left coordinates

    EXPECT_NEAR(left, x + ink.x, 1.5);
    EXPECT_NEAR(right + 1, x + ink.x + ink.width, 1.5);
    // Ink height is measured upwards from the baseline, so it is subtracted from the row.
    // Descenders make ink.y negative, which puts the bottom edge below the baseline.
    EXPECT_NEAR(top, baselineRow - (ink.y + ink.height), 1.5);
    EXPECT_NEAR(bottom + 1, baselineRow - ink.y, 1.5);
    EXPECT_NEAR((left + right + 1) * 0.5, kWidth * 0.5, 4.0) << "horizontally centred";

    // Most letters sit on the baseline: the median of the columns' lowest ink is there.
    std::vector<int> columnBottoms;
    for (int cx = left; cx <= right; ++cx) {
        for (int y = bottom; y >= top; --y) {
            const Bgra p = pixel(cx, y);
            // Green runs from 18 to 140 with its midpoint at 79. Columns with no such pixel, as
            // between letters, add nothing.
            if (p[1] > 80) {  // more than half covered
                columnBottoms.push_back(y + 1);
                break;
            }
        }
    }
    ASSERT_FALSE(columnBottoms.empty());
    // Only the middle element has to be in place, so a full sort is not needed. The few columns
    // with descenders cannot move the median.
    std::nth_element(columnBottoms.begin(), columnBottoms.begin() + columnBottoms.size() / 2,
                     columnBottoms.end());
    EXPECT_NEAR(columnBottoms[columnBottoms.size() / 2], baselineRow, 1.5);
}

TEST(IdlePictureCacheTest, RenderGivesTheSameBytesAsDrawingInPlaceAndRefusesBadGeometry) {
    auto direct = media::PixelBuffer::create(320, 180);
    auto cached = media::PixelBuffer::create(320, 180);
    media::ScopedPixelLock a(*direct, media::LockFlags::readWrite);
    media::ScopedPixelLock b(*cached, media::LockFlags::readWrite);
    auto context = graphics::BitmapContext::create(a.base(), 320, 180, 8, direct->bytesPerRow(),
                                                   graphics::ColorSpace::deviceRGB,
                                                   graphics::kBitmapInfoPremultipliedFirst32Little);
    ASSERT_TRUE(context);
    drawIdleFrame(*context, 320, 180);
    context.reset();
    IdlePicture picture;
    // Fills the target with a value that is not part of the picture, so bytes that render leaves
    // out show up in the comparison.
    std::fill_n(b.base(), cached->dataSize(), std::uint8_t{0x7F});
    ASSERT_TRUE(picture.render(b.base(), 320, 180, cached->bytesPerRow()));
    EXPECT_EQ(std::memcmp(a.base(), b.base(), direct->dataSize()), 0);
    ASSERT_TRUE(picture.render(b.base(), 320, 180, cached->bytesPerRow()))
        << "again, from the cache";
    EXPECT_EQ(std::memcmp(a.base(), b.base(), direct->dataSize()), 0);

    std::vector<std::uint8_t> other(64 * 4 * 8, 1);
    // A row of 64 pixels needs 256 bytes. This stride of 254 and the next one of 252 are too
    // short, and the second is still a multiple of four.
    EXPECT_FALSE(picture.render(other.data(), 64, 8, 64 * 4 - 2));
    EXPECT_FALSE(picture.render(other.data(), 64, 8, 63 * 4));
    EXPECT_FALSE(picture.render(nullptr, 64, 8, 64 * 4));
    // A refused call must leave the target untouched.
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](std::uint8_t v) { return v == 1; }));
    EXPECT_TRUE(picture.render(other.data(), 64, 8, 64 * 4)) << "another geometry is drawn anew";
}

}  // namespace
}  // namespace corvane
