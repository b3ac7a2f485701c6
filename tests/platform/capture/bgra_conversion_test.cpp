#include "platform/capture/v4l2/bgra_conversion.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <vector>

#include "tests/platform/capture/jpeg_test_image.h"

namespace corvane::capture::v4l2 {
namespace {

struct Pixel {
    int b, g, r, a;
};
Pixel at(const std::vector<std::uint8_t>& bgra, int stride, int x, int y) {
    const std::uint8_t* p =
        &bgra[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(BgraConversionTest, YuyvGreyLevelsBecomeOpaqueGreys) {
    const int w = 8, h = 2;
    // Video-range black (16) on the left half, white (235) on the right, no colour.
    std::vector<std::uint8_t> yuyv;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 2) {
            const std::uint8_t luma = x < w / 2 ? 16 : 235;
            yuyv.insert(yuyv.end(), {luma, 128, luma, 128});
        }
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
    ASSERT_TRUE(convertToBgra({V4L2_PIX_FMT_YUYV, yuyv.data(), yuyv.size(), w, h, w * 2},
                              out.data(), w * 4));
    const Pixel black = at(out, w * 4, 0, 0);
    const Pixel white = at(out, w * 4, w - 1, 1);
    EXPECT_LE(black.r, 2);
    EXPECT_LE(black.g, 2);
    EXPECT_LE(black.b, 2);
    EXPECT_GE(white.r, 253);
    EXPECT_GE(white.g, 253);
    EXPECT_GE(white.b, 253);
    EXPECT_EQ(black.a, 255);
    EXPECT_EQ(white.a, 255);
}

TEST(BgraConversionTest, Nv12ChromaLandsInTheRightChannels) {
    const int w = 4, h = 2;
    // Mid grey luma, Cr high (red), Cb low.
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h, 128);
    for (int i = 0; i < w / 2; ++i) {
        nv12.push_back(64);   // Cb
        nv12.push_back(200);  // Cr
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
    ASSERT_TRUE(
        convertToBgra({V4L2_PIX_FMT_NV12, nv12.data(), nv12.size(), w, h, w}, out.data(), w * 4));
    const Pixel p = at(out, w * 4, 1, 1);
    EXPECT_GT(p.r, p.g + 60) << "red in memory byte 2 (BGRA)";
    EXPECT_LT(p.b, p.r);
}

TEST(BgraConversionTest, MjpegDecodesToTheEncodedColour) {
    const int w = 64, h = 32;
    const auto jpeg = testing::makeJpeg(w, h, 200, 40, 30);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
    ASSERT_TRUE(
        convertToBgra({V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size(), w, h, 0}, out.data(), w * 4));
    const Pixel p = at(out, w * 4, w / 2, h / 2);
    EXPECT_NEAR(p.r, 200, 6);
    EXPECT_NEAR(p.g, 40, 6);
    EXPECT_NEAR(p.b, 30, 6);
    EXPECT_EQ(p.a, 255);
}

TEST(BgraConversionTest, RefusesShortCorruptAndForeignFrames) {
    const int w = 16, h = 8;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
    const std::vector<std::uint8_t> shortYuyv(static_cast<std::size_t>(w) * h * 2 - 1, 128);
    const std::vector<std::uint8_t> shortNv12(static_cast<std::size_t>(w) * h, 128);
    const std::vector<std::uint8_t> garbage(500, 0x5a);
    auto jpeg = testing::makeJpeg(32, 8, 1, 2, 3);  // not the negotiated size
    struct Case {
        SourceFrame frame;
        const char* what;
    };
    const std::vector<Case> cases{
        {{V4L2_PIX_FMT_YUYV, shortYuyv.data(), shortYuyv.size(), w, h, w * 2}, "short YUYV"},
        {{V4L2_PIX_FMT_NV12, shortNv12.data(), shortNv12.size(), w, h, w}, "NV12 without chroma"},
        {{V4L2_PIX_FMT_MJPEG, garbage.data(), garbage.size(), w, h, 0}, "not a JPEG"},
        {{V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size(), w, h, 0}, "JPEG of another size"},
        {{V4L2_PIX_FMT_RGB24, garbage.data(), garbage.size(), w, h, w * 3}, "unsupported format"},
        {{V4L2_PIX_FMT_YUYV, nullptr, 0, w, h, w * 2}, "no data"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(convertToBgra(c.frame, out.data(), w * 4)) << c.what;
    }
    // A destination row too short for the width.
    const auto yuyv = testing::makeYuyv(w, h);
    EXPECT_FALSE(convertToBgra({V4L2_PIX_FMT_YUYV, yuyv.data(), yuyv.size(), w, h, w * 2},
                               out.data(), w * 4 - 4));
}

}  // namespace
}  // namespace corvane::capture::v4l2
