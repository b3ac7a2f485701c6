#include "platform/capture/v4l2/bgra_conversion.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/guarded_bytes.h"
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

// Both ways of decoding, on the layouts webcams send and one only the scanlines decode
// (4:4:0): the encoded colour at full range, and the same picture from either way.
TEST(BgraConversionTest, MjpegDecodesToTheEncodedColourEitherWay) {
    struct Layout {
        const char* name;
        int hSamp, vSamp;
        bool grey;
        JpegDecoder planesUse;  // what the planes way falls back to, if anything
    };
    const Layout layouts[] = {
        {"4:2:2", 2, 1, false, JpegDecoder::planes},    {"4:2:0", 2, 2, false, JpegDecoder::planes},
        {"4:4:4", 1, 1, false, JpegDecoder::planes},    {"grey", 1, 1, true, JpegDecoder::planes},
        {"4:4:0", 1, 2, false, JpegDecoder::scanlines},
    };
    const int w = 70, h = 37;  // neither a whole number of blocks nor of MCUs
    for (const Layout& l : layouts) {
        testing::JpegPicture solid{w, h, 200, 40, 30};
        solid.hSamp = l.hSamp;
        solid.vSamp = l.vSamp;
        solid.grey = l.grey;
        testing::JpegPicture camera = solid;
        camera.camera = true;
        const auto solidJpeg = testing::makeJpeg(solid);
        const auto cameraJpeg = testing::makeJpeg(camera);
        std::vector<std::uint8_t> ways[2];
        for (JpegDecoder d : {JpegDecoder::scanlines, JpegDecoder::planes}) {
            std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
            JpegDecoder used{};
            ASSERT_TRUE(
                decodeJpegToBgra({V4L2_PIX_FMT_MJPEG, solidJpeg.data(), solidJpeg.size(), w, h, 0},
                                 d, out.data(), w * 4, &used))
                << l.name;
            EXPECT_EQ(used, d == JpegDecoder::planes ? l.planesUse : d) << l.name;
            for (auto [x, y] :
                 {std::pair{0, 0}, std::pair{w / 2, h / 2}, std::pair{w - 1, h - 1}}) {
                const Pixel p = at(out, w * 4, x, y);
                // A grey picture is encoded from the red value alone.
                EXPECT_NEAR(p.r, 200, 6) << l.name << " " << x << "," << y;
                EXPECT_NEAR(p.g, l.grey ? 200 : 40, 6) << l.name << " " << x << "," << y;
                EXPECT_NEAR(p.b, l.grey ? 200 : 30, 6) << l.name << " " << x << "," << y;
                EXPECT_EQ(p.a, 255) << l.name;
            }
            auto& picture = ways[d == JpegDecoder::planes ? 1 : 0];
            picture.resize(static_cast<std::size_t>(w) * 4 * h);
            ASSERT_TRUE(decodeJpegToBgra(
                {V4L2_PIX_FMT_MJPEG, cameraJpeg.data(), cameraJpeg.size(), w, h, 0}, d,
                picture.data(), w * 4))
                << l.name;
        }
        int worst = 0;
        for (std::size_t i = 0; i < ways[0].size(); ++i) {
            worst = std::max(worst, std::abs(ways[0][i] - ways[1][i]));
        }
        EXPECT_LE(worst, 1) << l.name << ": the two ways differ only in rounding";
    }
    // convertToBgra decodes with whichever way it measured faster: the same picture.
    const auto jpeg = testing::makeJpeg(w, h, 200, 40, 30);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
    for (int frame = 0; frame < 12; ++frame) {
        ASSERT_TRUE(convertToBgra({V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size(), w, h, 0},
                                  out.data(), w * 4));
        EXPECT_NEAR(at(out, w * 4, w / 2, h / 2).r, 200, 6) << "frame " << frame;
    }
}

TEST(BgraConversionTest, FasterOfTwoAlternatesThenKeepsTheLowerMedian) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> costs0, costs1;  // per trial
        int expected;
    };
    const Case cases[] = {
        {"second faster", {10, 11, 9}, {5, 6, 50}, 1},
        {"first faster despite one slow run", {10, 90, 9}, {12, 13, 11}, 0},
        {"a tie keeps the first", {7, 7, 7}, {7, 7, 7}, 0},
    };
    for (const Case& c : cases) {
        FasterOfTwo ways(3);
        std::size_t taken[2] = {0, 0};
        for (int run = 0; run < 6; ++run) {
            ASSERT_FALSE(ways.chosen()) << c.name << " run " << run;
            const int way = ways.next();
            EXPECT_EQ(way, run % 2) << c.name << ": the trials alternate";
            ways.record(way, (way == 0 ? c.costs0 : c.costs1)[taken[way]++]);
        }
        ASSERT_TRUE(ways.chosen()) << c.name;
        EXPECT_EQ(*ways.chosen(), c.expected) << c.name;
        EXPECT_EQ(ways.next(), c.expected) << c.name;
        ways.record(1 - c.expected, 0);  // later costs change nothing
        EXPECT_EQ(*ways.chosen(), c.expected) << c.name;
    }
    FasterOfTwo settled(3);
    settled.settle(0);
    EXPECT_EQ(settled.chosen(), 0);
    EXPECT_EQ(settled.next(), 0);
}

// An odd width in rows that end inside the last pixel pair (YUYV's line, NV12's chroma
// line): nothing is read past the frame, which ends here where an inaccessible page begins,
// and every pixel, the last column's too, is converted.
TEST(BgraConversionTest, OddWidthsReadNothingPastTheFrame) {
    const int w = 5, h = 3;
    struct Case {
        std::uint32_t fourcc;
        std::vector<std::uint8_t> bytes;
        int bytesPerLine;
    };
    std::vector<std::uint8_t> yuyv;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 2) {
            yuyv.insert(yuyv.end(), {235, 128});
            if (x + 1 < w) {
                yuyv.insert(yuyv.end(), {235, 128});  // the last pixel has no pair
            }
        }
    }
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h, 235);
    nv12.resize(nv12.size() + static_cast<std::size_t>(w) * ((h + 1) / 2), 128);
    const Case cases[] = {{V4L2_PIX_FMT_YUYV, yuyv, 2 * w}, {V4L2_PIX_FMT_NV12, nv12, w}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fourcc == V4L2_PIX_FMT_YUYV ? "YUYV" : "NV12");
        fuzz::GuardedBytes frame(c.bytes);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * h);
        ASSERT_TRUE(convertToBgra({c.fourcc, frame.data(), frame.size(), w, h, c.bytesPerLine},
                                  out.data(), w * 4));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Pixel p = at(out, w * 4, x, y);
                EXPECT_GE(std::min({p.r, p.g, p.b}), 250) << x << "," << y;
                EXPECT_EQ(p.a, 255);
            }
        }
    }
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
        if (c.frame.fourcc == V4L2_PIX_FMT_MJPEG) {
            for (JpegDecoder d : {JpegDecoder::scanlines, JpegDecoder::planes}) {
                EXPECT_FALSE(decodeJpegToBgra(c.frame, d, out.data(), w * 4)) << c.what;
            }
        }
    }
    // A destination row too short for the width.
    const auto yuyv = testing::makeYuyv(w, h);
    EXPECT_FALSE(convertToBgra({V4L2_PIX_FMT_YUYV, yuyv.data(), yuyv.size(), w, h, w * 2},
                               out.data(), w * 4 - 4));
}

}  // namespace
}  // namespace corvane::capture::v4l2
