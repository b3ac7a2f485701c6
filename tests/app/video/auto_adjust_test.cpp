#include "app/video/auto_adjust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/video/color_processor.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/image/color_math.h"

namespace corvane {
namespace {

using image::Vec3;

// --- Pictures with a known answer -----------------------------------------------------------

// A surface by its sRGB colour as it looks under a neutral light at the right exposure.
using Srgb = std::array<int, 3>;

Vec3 linearOf(const Srgb& c) {
    return {image::srgbToLinear(c[0] / 255.0), image::srgbToLinear(c[1] / 255.0),
            image::srgbToLinear(c[2] / 255.0)};
}

struct Rect {
    int x, y, w, h;
};

struct Patch {
    Rect rect;
    Srgb colour;
    bool neutral = false;  // checked to come out grey
    bool midGrey = false;  // checked to come out at its target as well
};

struct Scene {
    int width = 640;
    int height = 360;
    Srgb background{128, 128, 128};
    bool backgroundNeutral = true;
    std::vector<Patch> patches;
};

// The light and the camera: linear camera RGB = gain * cast * scene, then 8-bit sRGB.
struct Camera {
    image::Mat3 cast = image::identityMatrix();
    double stops = 0;  // exposure offset
    int noise = 0;     // ± this many levels of grain per channel
};

// A cast that the settings (warmth, tint) remove: the inverse of their white balance, scaled
// so that no channel of a white is raised (nothing clips that did not).
image::Mat3 castOf(double warmth, double tint) {
    image::Mat3 m = image::inverse(whiteBalanceStage(warmth, tint).matrix);
    const Vec3 white = image::multiply(m, Vec3{1, 1, 1});
    const double top = std::max({white[0], white[1], white[2]});
    for (auto& row : m) {
        for (double& v : row) {
            v /= top;
        }
    }
    return m;
}

// A light that scales the channels, as a lamp does on a sensor: not a cast the white balance
// is made of, but its neutrals are still one colour.
image::Mat3 gains(double r, double g, double b) {
    return {{{r, 0, 0}, {0, g, 0}, {0, 0, b}}};
}

std::uint8_t encode(double linear) {
    return static_cast<std::uint8_t>(
        std::lround(std::clamp(image::linearToSrgb(linear), 0.0, 1.0) * 255));
}

// Deterministic grain in [-n, n].
int grain(int x, int y, int c, int n) {
    if (n == 0) {
        return 0;
    }
    const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^
                       (static_cast<unsigned>(y) * 19349663u) ^
                       (static_cast<unsigned>(c) * 83492791u);
    return static_cast<int>((h >> 8) % static_cast<unsigned>(2 * n + 1)) - n;
}

// The camera's picture of `linearAt(x, y)` (the scene in linear light).
std::shared_ptr<media::PixelBuffer> shoot(int width, int height,
                                          const std::function<Vec3(int, int)>& linearAt,
                                          const Camera& camera) {
    auto buffer = media::PixelBuffer::create(width, height);
    media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
    const double gain = std::exp2(camera.stops);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = lock.base() + static_cast<std::size_t>(y) * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const Vec3 raw = image::multiply(camera.cast, linearAt(x, y));
            for (int c = 0; c < 3; ++c) {
                const int v = encode(gain * raw[static_cast<std::size_t>(2 - c)]) +
                              grain(x, y, c, camera.noise);
                row[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

std::shared_ptr<media::PixelBuffer> shoot(const Scene& scene, const Camera& camera) {
    std::vector<Vec3> colours;
    for (const Patch& p : scene.patches) {
        colours.push_back(linearOf(p.colour));
    }
    const Vec3 background = linearOf(scene.background);
    return shoot(
        scene.width, scene.height,
        [&](int x, int y) {
            for (std::size_t i = scene.patches.size(); i-- > 0;) {
                const Rect& r = scene.patches[i].rect;
                if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
                    return colours[i];
                }
            }
            return background;
        },
        camera);
}

Scene greyCard() {
    return Scene{};  // the whole frame is the card, sRGB 128 at the right exposure
}

// A 6 x 4 chart of the usual colours on a mid-grey board; its last row is the greys, with
// the board's own grey as the mid-grey patch.
Scene colourChart() {
    static constexpr std::array<Srgb, 24> kChart{{
        {115, 82, 68},   {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177},
        {103, 189, 170}, {214, 126, 44},  {80, 91, 166},  {193, 90, 99},   {94, 60, 108},
        {157, 188, 64},  {224, 163, 46},  {56, 61, 150},  {70, 148, 73},   {175, 54, 60},
        {231, 199, 31},  {187, 86, 149},  {8, 133, 161},  {243, 243, 243}, {200, 200, 200},
        {160, 160, 160}, {128, 128, 128}, {85, 85, 85},   {52, 52, 52},
    }};
    Scene s;
    for (int i = 0; i < 24; ++i) {
        const Rect r{176 + (i % 6) * 48, 84 + (i / 6) * 48, 40, 40};
        s.patches.push_back({r, kChart[static_cast<std::size_t>(i)], i >= 18, i == 21});
    }
    return s;
}

// A coloured wall with a small grey card: the wall is most of the picture.
Scene wallWithCard(Srgb wall) {
    Scene s;
    s.background = wall;
    s.backgroundNeutral = false;
    s.patches.push_back({{40, 40, 140, 140}, {160, 160, 160}, true, false});
    return s;
}

// A face in the middle of the picture before a light grey wall.
Scene faceBeforeAWall() {
    Scene s;
    s.background = {170, 170, 170};
    s.patches.push_back({{220, 60, 200, 260}, {224, 172, 150}, false, false});
    return s;
}

Scene wall(Srgb colour) {
    Scene s;
    s.background = colour;
    s.backgroundNeutral = false;
    return s;
}

// --- Measuring the corrected picture --------------------------------------------------------

std::shared_ptr<media::PixelBuffer> corrected(const std::shared_ptr<media::PixelBuffer>& frame,
                                              const ColorSettings& settings) {
    ColorProcessorOptions options;
    options.workerThreads = 0;
    ColorProcessor processor(options);
    const ImagePtr out = processor.process(image::Image::fromPixelBuffer(frame), settings);
    auto dst = media::PixelBuffer::create(frame->width(), frame->height());
    const image::Rect bounds{0, 0, static_cast<double>(frame->width()),
                             static_cast<double>(frame->height())};
    EXPECT_EQ(processor.ciContext().render(out, *dst, bounds, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    return dst;
}

struct Mean {
    double r = 0, g = 0, b = 0;
    int maxChannel = 0;  // of any pixel, to tell a clipped patch
    [[nodiscard]] double grey() const { return (r + g + b) / 3; }
    // Levels from grey: the largest distance of a channel from the channels' mean.
    [[nodiscard]] double offGrey() const {
        const double m = grey();
        return std::max({std::fabs(r - m), std::fabs(g - m), std::fabs(b - m)});
    }
};

// The mean colour inside `r`, a few pixels in from its edges.
Mean meanIn(media::PixelBuffer& buffer, Rect r) {
    media::ScopedPixelLock lock(buffer, media::LockFlags::readOnly);
    Mean m;
    int n = 0;
    for (int y = r.y + 4; y < r.y + r.h - 4; ++y) {
        const std::uint8_t* row = lock.base() + static_cast<std::size_t>(y) * buffer.bytesPerRow();
        for (int x = r.x + 4; x < r.x + r.w - 4; ++x) {
            m.b += row[x * 4];
            m.g += row[x * 4 + 1];
            m.r += row[x * 4 + 2];
            m.maxChannel =
                std::max({m.maxChannel, int{row[x * 4]}, int{row[x * 4 + 1]}, int{row[x * 4 + 2]}});
            ++n;
        }
    }
    m.r /= n;
    m.g /= n;
    m.b /= n;
    return m;
}

// The slider's 1 % step: 0.01 of brightness, contrast and warmth, 1 of tint.
void expectWithinOneStep(const ColorSettings& a, const ColorSettings& b, const std::string& where) {
    EXPECT_NEAR(a.brightness, b.brightness, 0.01) << where;
    EXPECT_NEAR(a.contrast, b.contrast, 0.01) << where;
    EXPECT_NEAR(a.warmth, b.warmth, 0.01) << where;
    EXPECT_NEAR(a.tint, b.tint, 1.0) << where;
}

std::string describe(const ColorSettings& s) {
    std::ostringstream o;
    o << "brightness " << s.brightness << " contrast " << s.contrast << " warmth " << s.warmth
      << " tint " << s.tint;
    return o.str();
}

// --- The table ------------------------------------------------------------------------------

struct Case {
    std::string name;
    Scene scene;
    Camera camera;
    ColorSettings current;                        // contrast is kept from here
    std::optional<std::array<double, 2>> answer;  // the warmth and tint of a cast made of them
};

std::vector<Case> pictures() {
    return {
        {"grey card as shot", greyCard(), {}, {}, std::array<double, 2>{0, 0}},
        {"grey card, bluish light, 1 stop under",
         greyCard(),
         {castOf(0.6, -20), -1, 0},
         {},
         std::array<double, 2>{0.6, -20}},
        {"grey card, lamp, half a stop over",
         greyCard(),
         {gains(1, 0.85, 0.68), 0.5, 0},
         {},
         std::nullopt},
        {"chart, warm light, 1.5 stops under",
         colourChart(),
         {castOf(-0.7, 25), -1.5, 0},
         {},
         std::array<double, 2>{-0.7, 25}},
        {"chart, blue-green light, 0.6 stops over",
         colourChart(),
         {castOf(0.9, -40), 0.6, 0},
         {},
         std::array<double, 2>{0.9, -40}},
        {"chart, cool lamp, contrast kept",
         colourChart(),
         {gains(0.72, 0.9, 1), -0.5, 0},
         {0.3, 0.4, -0.2, 10},
         std::nullopt},
        {"chart with grain",
         colourChart(),
         {castOf(0.4, 10), -0.8, 2},
         {},
         std::array<double, 2>{0.4, 10}},
        {"red wall with a grey card",
         wallWithCard({200, 40, 40}),
         {castOf(-0.5, 15), 0, 1},
         {},
         std::array<double, 2>{-0.5, 15}},
        {"face before a grey wall, warm light",
         faceBeforeAWall(),
         {castOf(-0.5, 10), 0.3, 2},
         {},
         std::array<double, 2>{-0.5, 10}},
        {"chart, heavy grain",
         colourChart(),
         {castOf(-0.3, -15), -1, 4},
         {},
         std::array<double, 2>{-0.3, -15}},
        {"green wall with a grey card",
         wallWithCard({60, 150, 70}),
         {castOf(0.3, -35), -0.4, 1},
         {},
         std::array<double, 2>{0.3, -35}},
    };
}

TEST(AutoAdjustTest, NeutralPatchesComeOutGreyAndTheMiddleAtMidGrey) {
    const double target = 255 * image::linearToSrgb(autoTargetLuminance());
    ASSERT_NEAR(target, 128, 1e-9);
    for (const Case& c : pictures()) {
        SCOPED_TRACE(c.name);
        const auto frame = shoot(c.scene, c.camera);
        const AutoAdjustment auto1 = estimateAutoSettings(*frame, c.current);
        EXPECT_TRUE(auto1.whiteBalanceFound);
        EXPECT_TRUE(auto1.brightnessFound);
        EXPECT_EQ(auto1.settings.contrast, c.current.contrast);
        if (c.answer) {
            // As near as 8-bit pixels tell: a grey's rounding to whole levels is a cast of up
            // to a few hundredths of warmth and a few steps of tint.
            EXPECT_NEAR(auto1.settings.warmth, (*c.answer)[0], 0.05);
            EXPECT_NEAR(auto1.settings.tint, (*c.answer)[1], 3.0);
        }

        const auto out = corrected(frame, auto1.settings);
        std::ostringstream report;
        report << describe(auto1.settings) << "; off grey:";
        std::vector<Patch> checked = c.scene.patches;
        if (c.scene.backgroundNeutral) {
            const bool board = c.scene.background == Srgb{128, 128, 128};
            checked.push_back({{0, 0, 40, 40}, c.scene.background, true, board});
        }
        for (const Patch& p : checked) {
            if (!p.neutral) {
                continue;
            }
            // A patch that the camera clipped cannot be grey again; the estimate leaves such
            // pixels out too.
            if (meanIn(*frame, p.rect).maxChannel >= 250) {
                continue;
            }
            const Mean m = meanIn(*out, p.rect);
            report << " " << p.colour[0] << ":" << m.offGrey();
            EXPECT_LE(m.offGrey(), 2.0)
                << "patch " << p.colour[0] << " is " << m.r << " " << m.g << " " << m.b;
            if (p.midGrey) {
                report << " (mid-grey at " << m.grey() << ")";
                EXPECT_NEAR(m.grey(), target, 4.0) << "mid-grey patch";
            }
        }
        ::testing::Test::RecordProperty(c.name, report.str());
    }
}

// The answer depends on the camera's frame alone, so a second Auto gives the first's
// answer; and on the picture Auto corrected, Auto wants nothing more.
TEST(AutoAdjustTest, AutoTwiceIsAutoOnce) {
    for (const Case& c : pictures()) {
        SCOPED_TRACE(c.name);
        const auto frame = shoot(c.scene, c.camera);
        const AutoAdjustment auto1 = estimateAutoSettings(*frame, c.current);
        EXPECT_EQ(estimateAutoSettings(*frame, auto1.settings), auto1);

        const auto out = corrected(frame, auto1.settings);
        const ColorSettings plain{0, 0, 0, 0};
        const AutoAdjustment again = estimateAutoSettings(*out, plain);
        expectWithinOneStep(again.settings, plain, describe(again.settings));
    }
}

// The synthetic camera's bars under a light: the white and the black bar come out grey.
TEST(AutoAdjustTest, TintedTestPatternComesOutNeutral) {
    struct Light {
        std::string name;
        image::Mat3 cast;
    };
    const Light lights[] = {{"warm", castOf(-0.8, 20)},
                            {"cool and green", castOf(0.7, -30)},
                            {"lamp", gains(1, 0.86, 0.7)}};
    auto pattern = media::PixelBuffer::create(1280, 720);
    ASSERT_TRUE(capture::drawTestPattern(*pattern, {0, 0}));
    for (const Light& light : lights) {
        SCOPED_TRACE(light.name);
        media::ScopedPixelLock lock(*pattern, media::LockFlags::readOnly);
        const auto frame = shoot(1280, 720,
                                 [&](int x, int y) {
                                     const std::uint8_t* px =
                                         lock.base() +
                                         static_cast<std::size_t>(y) * pattern->bytesPerRow() +
                                         static_cast<std::size_t>(x) * 4;
                                     return linearOf({px[2], px[1], px[0]});
                                 },
                                 {light.cast, 0, 0});
        const AutoAdjustment a = estimateAutoSettings(*frame, {});
        ASSERT_TRUE(a.whiteBalanceFound);
        const auto out = corrected(frame, a.settings);
        // Bars are 160 wide at frame 0: white first, black last; rows below the box.
        const Mean white = meanIn(*out, {0, 600, 160, 100});
        const Mean black = meanIn(*out, {1120, 600, 160, 100});
        const Mean before = meanIn(*frame, {0, 600, 160, 100});
        EXPECT_GT(before.offGrey(), 10) << "the light tints the white bar";
        EXPECT_LE(white.offGrey(), 2.0) << white.r << " " << white.g << " " << white.b;
        EXPECT_LE(black.offGrey(), 2.0) << black.r << " " << black.g << " " << black.b;
        ::testing::Test::RecordProperty(light.name, describe(a.settings) + "; white off grey " +
                                                        std::to_string(white.offGrey()));
    }
}

// Walls that no light within reach makes of a grey keep the white balance as it was (the
// correction is bounded by zero); a pale wall that a light could have made of a grey is
// ambiguous and gets at most the sliders' limits.
TEST(AutoAdjustTest, AColouredWallGetsABoundedCorrection) {
    const ColorSettings current{0.1, 0.2, -0.3, 12};
    struct Wall {
        Srgb colour;
        bool whiteBalance;
    };
    const Wall walls[] = {
        {{200, 40, 40}, false},    // red
        {{224, 172, 150}, false},  // skin: a warmth of about -2.5 would make it grey
        {{150, 200, 160}, false},  // pale green: a tint of about +90
        {{90, 110, 200}, false},   // blue
        {{180, 160, 140}, true},   // beige: warmth -1.3, grey under a warm lamp
    };
    for (const Wall& w : walls) {
        SCOPED_TRACE(std::to_string(w.colour[0]) + " " + std::to_string(w.colour[1]) + " " +
                     std::to_string(w.colour[2]));
        const auto frame = shoot(wall(w.colour), {image::identityMatrix(), 0, 2});
        const AutoAdjustment a = estimateAutoSettings(*frame, current);
        EXPECT_EQ(a.whiteBalanceFound, w.whiteBalance);
        EXPECT_TRUE(a.brightnessFound);  // the wall is still the picture's middle
        if (w.whiteBalance) {
            EXPECT_LE(std::fabs(a.settings.warmth), kAutoWarmthLimit);
            EXPECT_LE(std::fabs(a.settings.tint), kAutoTintLimit);
        } else {
            EXPECT_EQ(a.settings.warmth, current.warmth);
            EXPECT_EQ(a.settings.tint, current.tint);
        }
        EXPECT_EQ(a.settings.contrast, current.contrast);
    }
}

// A light beyond the sliders' reach gets all the sliders can do, and the picture moves
// toward grey; the answer never passes the limits.
TEST(AutoAdjustTest, AStrongCastIsCorrectedAsFarAsTheSlidersGo) {
    struct Light {
        double warmth, tint, expectedWarmth, expectedTint;
    };
    for (const Light& l : {Light{-1.3, 0, -1, 0}, Light{1.4, 10, 1, 10}, Light{0.2, 56, 0.2, 50}}) {
        SCOPED_TRACE(describe({0, 0, l.warmth, l.tint}));
        const auto frame = shoot(greyCard(), {castOf(l.warmth, l.tint), 0, 0});
        const AutoAdjustment a = estimateAutoSettings(*frame, {});
        ASSERT_TRUE(a.whiteBalanceFound);
        EXPECT_NEAR(a.settings.warmth, l.expectedWarmth, 0.01);
        EXPECT_NEAR(a.settings.tint, l.expectedTint, 1.0);
        const Rect card{100, 100, 200, 100};
        EXPECT_LT(meanIn(*corrected(frame, a.settings), card).offGrey(),
                  meanIn(*corrected(frame, {a.settings.brightness, 0, 0, 0}), card).offGrey());
    }
}

// A picture that tells nothing changes nothing: the settings come back as they were.
TEST(AutoAdjustTest, PicturesWithoutEvidenceLeaveTheSettingsAlone) {
    const ColorSettings current{0.25, -0.1, 0.4, -20};
    struct Frame {
        std::string name;
        std::shared_ptr<media::PixelBuffer> buffer;
    };
    const Frame frames[] = {
        {"black", shoot(640, 360,
                        [](int, int) {
                            return Vec3{0, 0, 0};
                        },
                        {})},
        {"lens cap", shoot(640, 360,
                           [](int, int) {
                               return Vec3{0, 0, 0};
                           },
                           {image::identityMatrix(), 0, 2})},
        {"clipped white", shoot(640, 360,
                                [](int, int) {
                                    return Vec3{1, 1, 1};
                                },
                                {})},
        {"too small", shoot(4, 4,
                            [](int, int) {
                                return Vec3{0.2, 0.2, 0.2};
                            },
                            {})},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        const AutoAdjustment a = estimateAutoSettings(*f.buffer, current);
        EXPECT_EQ(a, (AutoAdjustment{current, false, false}));
    }
}

TEST(AutoAdjustTest, BrightnessStopsAtTheSliderRange) {
    struct Exposure {
        double stops, brightness;
    };
    // Five stops under would need a brightness above 1, two and a half over one below -1.
    for (const Exposure& e : {Exposure{-5, 1}, Exposure{1.6, -1}}) {
        const auto frame = shoot(greyCard(), {image::identityMatrix(), e.stops, 0});
        const AutoAdjustment a = estimateAutoSettings(*frame, {});
        EXPECT_TRUE(a.brightnessFound);
        EXPECT_EQ(a.settings.brightness, e.brightness) << e.stops;
    }
}

// The model reads the camera's frame through the corrected image the relay holds.
TEST(AutoAdjustTest, CameraFrameOfAProcessedImage) {
    const auto frame = shoot(greyCard(), {});
    ColorProcessorOptions options;
    options.workerThreads = 0;
    ColorProcessor processor(options);
    const ImagePtr source = image::Image::fromPixelBuffer(frame);
    for (const ColorSettings& s : {ColorSettings{}, ColorSettings{0.3, 0.2, -0.4, 30}}) {
        EXPECT_EQ(cameraFrameOf(processor.process(source, s)), frame) << describe(s);
    }
    EXPECT_EQ(cameraFrameOf(nullptr), nullptr);
    EXPECT_EQ(cameraFrameOf(fillToSize(source, 1920, 1080)), nullptr);  // not a camera frame
    EXPECT_EQ(cameraFrameOf(image::Image::constantColor(image::Color::black())), nullptr);
}

}  // namespace
}  // namespace corvane
