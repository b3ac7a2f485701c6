#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/context.h"
#include "platform/image/reference.h"
#include "tests/platform/image/test_images.h"

namespace corvane::image {
namespace {

using testing::pixelAt;

// The shape the colour processor and the cover scale build: stages, crop to the extent,
// scale and centre, over black, cropped to the frame.
ImagePtr coverRecipe(const ImagePtr& input, const std::vector<ColorStage>& stages, double w,
                     double h) {
    ImagePtr c = input;
    for (const ColorStage& s : stages) {
        c = Image::filtered(c, s);
    }
    c = c->cropped(input->extent());
    const Rect e = c->extent();
    const double s = std::max(w / e.width, h / e.height);
    ImagePtr scaled = c->transformed(Affine::scale(s, s));
    const Rect e2 = scaled->extent();
    ImagePtr centred = scaled->transformed(
        Affine::translation((w - e2.width) * 0.5 - e2.x, (h - e2.height) * 0.5 - e2.y));
    const Rect frame{0, 0, w, h};
    return centred->compositedOver(Image::constantColor(Color::black())->cropped(frame))
        ->cropped(frame);
}

ContextOptions withIsa(Isa isa) {
    ContextOptions o;
    o.isa = isa;
    return o;
}

ContextOptions withWorkers(int n) {
    ContextOptions o;
    o.workerThreads = n;
    return o;
}

std::vector<std::uint8_t> contents(media::PixelBuffer& b) {
    media::ScopedPixelLock lock(b, media::LockFlags::readOnly);
    return {lock.base(), lock.base() + b.dataSize()};
}

struct Diff {
    double max = 0;
    double mean = 0;
};

Diff compare(const ImagePtr& image, int w, int h, Rect bounds, Isa isa) {
    auto ctx = Context::withOptions(withIsa(isa));
    auto dst = media::PixelBuffer::create(w, h);
    EXPECT_EQ(ctx->render(image, *dst, bounds, ColorSpace::sRGB), RenderResult::ok);
    const std::vector<float> ref = referenceRender(image, w, h, bounds);
    Diff d;
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                // Against the reference rounded to 8 bits, as any 8-bit output is.
                const double e = std::fabs(
                    pixelAt(*dst, x, y, c) -
                    std::round(ref[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                    static_cast<std::size_t>(x)) *
                                       4 +
                                   static_cast<std::size_t>(c)]));
                d.max = std::max(d.max, e);
                sum += e;
            }
        }
    }
    d.mean = sum / (static_cast<double>(w) * h * 4);
    return d;
}

struct Picture {
    const char* name;
    std::shared_ptr<media::PixelBuffer> buffer;
};
struct Settings {
    const char* name;
    std::vector<ColorStage> stages;
};

WhiteBalanceStage wb(double t, double tint) {
    return WhiteBalanceStage{whiteBalanceMatrix(t, tint, 6500, 0)};
}

// The accuracy table, once per kernel set; a set this processor lacks (or that
// CORVANE_KERNELS leaves out) is skipped rather than run on a lower one.
class AccuracyTest : public ::testing::TestWithParam<Isa> {
  protected:
    void SetUp() override {
        if (usableIsa(GetParam()) != GetParam()) {
            GTEST_SKIP() << isaName(GetParam()) << " kernels do not run here: the widest set is "
                         << isaName(bestIsa());
        }
    }
};

TEST_P(AccuracyTest, FastPathAgreesWithTheReference) {
    const Isa isa = GetParam();
    const std::vector<Picture> pictures = {
        {"gradient", testing::gradient(64, 48)},
        {"noise", testing::noise(37, 23, 1)},
        {"dark noise", testing::noise(40, 31, 2, 6)},
        {"checker", testing::checker(33, 17, 3)},
        {"single pixel", testing::solid(1, 1, 200, 100, 50)},
        {"column", testing::noise(1, 9, 3)},
        {"row", testing::noise(9, 1, 4)},
    };
    const std::vector<Settings> settings = {
        {"neutral", {}},
        {"warm", {wb(9187.3, 0)}},
        {"cool green", {wb(5029.0, -100)}},
        {"magenta", {wb(6500, 100)}},
        {"brighter", {GammaStage{0.4}}},
        {"darker", {GammaStage{2.5}}},
        {"contrast up", {ColorControlsStage{1, 0, 2}}},
        {"contrast down", {ColorControlsStage{1, 0, 0.5}}},
        {"all up", {wb(9187.3, 50), GammaStage{0.4}, ColorControlsStage{1, 0, 2}}},
        {"all down", {wb(5029.0, -50), GammaStage{2.5}, ColorControlsStage{1, 0, 0.5}}},
        {"saturation", {ColorControlsStage{0.3, 0.1, 1.2}}},
        {"unfoldable", {GammaStage{0.7}, ColorControlsStage{0.5, 0, 1}}},
    };
    struct Geometry {
        const char* name;
        double sx, sy;  // output size over input size
    };
    const Geometry geometries[] = {
        {"same size", 1, 1}, {"cover 1.5", 1.5, 1.5}, {"cover wide", 3, 2},
        {"down", 0.5, 0.5},  {"odd", 1.37, 1.61},
    };
    Diff worst;
    for (const Picture& p : pictures) {
        const ImagePtr input = Image::fromPixelBuffer(p.buffer);
        for (const Settings& s : settings) {
            for (const Geometry& g : geometries) {
                const int w = std::max(1, static_cast<int>(std::lround(p.buffer->width() * g.sx)));
                const int h = std::max(1, static_cast<int>(std::lround(p.buffer->height() * g.sy)));
                const Diff d = compare(coverRecipe(input, s.stages, w, h), w, h,
                                       Rect{0, 0, double(w), double(h)}, isa);
                EXPECT_LE(d.max, 2.0) << p.name << " / " << s.name << " / " << g.name;
                EXPECT_LE(d.mean, 0.2) << p.name << " / " << s.name << " / " << g.name;
                worst.max = std::max(worst.max, d.max);
                worst.mean = std::max(worst.mean, d.mean);
            }
        }
    }
    RecordProperty("worst_max", std::to_string(worst.max));
    RecordProperty("worst_mean", std::to_string(worst.mean));
    std::printf("accuracy table, %s kernels: worst max %.0f, worst mean %.4f\n", isaName(isa),
                worst.max, worst.mean);
}

INSTANTIATE_TEST_SUITE_P(Isas, AccuracyTest,
                         ::testing::Values(Isa::scalar, Isa::sse41, Isa::avx2, Isa::avx512),
                         testing::isaParamName);

TEST(RenderTest, FractionalOffsetsAndBoundsAgreeWithTheReference) {
    const ImagePtr input = Image::fromPixelBuffer(testing::noise(31, 27, 9));
    const std::vector<ColorStage> stages = {wb(7613.5, 20), GammaStage{0.6}};
    ImagePtr c = input;
    for (const ColorStage& s : stages) {
        c = Image::filtered(c, s);
    }
    const ImagePtr moved =
        c->transformed(Affine::translation(0.3, 0.7).after(Affine::scale(1.1, 0.9)));
    for (Rect bounds : {Rect{0, 0, 40, 30}, Rect{-5, -3, 40, 30}, Rect{10, 5, 13, 11}}) {
        const Diff d = compare(moved, 40, 30, bounds, bestIsa());
        EXPECT_LE(d.max, 2.0) << bounds.x;
        EXPECT_LE(d.mean, 0.2) << bounds.x;
    }
}

TEST(RenderTest, NeutralSameSizeRenderIsAnExactCopy) {
    auto src = testing::noise(29, 13, 5);
    const ImagePtr image = Image::fromPixelBuffer(src)->cropped(Rect{0, 0, 29, 13});
    auto ctx = Context::withOptions({});
    auto dst = media::PixelBuffer::create(29, 13);
    ASSERT_EQ(ctx->render(image, *dst, image->extent(), ColorSpace::sRGB), RenderResult::ok);
    for (int y = 0; y < 13; ++y) {
        for (int x = 0; x < 29; ++x) {
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(pixelAt(*dst, x, y, c), pixelAt(*src, x, y, c));
            }
        }
    }
}

TEST(RenderTest, WholePixelWindowsCopyOrCorrectTheSourceRows) {
    auto src = testing::noise(29, 13, 6);
    const ImagePtr image = Image::fromPixelBuffer(src);
    auto ctx = Context::withOptions({});
    auto dst = media::PixelBuffer::create(20, 8);
    // Image-space (3, 2) is column 3, and row 13 - 2 - 8 = 3 from the top.
    ASSERT_EQ(ctx->render(image, *dst, Rect{3, 2, 20, 8}, ColorSpace::sRGB), RenderResult::ok);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 20; ++x) {
            ASSERT_EQ(pixelAt(*dst, x, y, 1), pixelAt(*src, x + 3, y + 3, 1)) << x << "," << y;
        }
    }
    const ImagePtr warm = Image::filtered(image, wb(8000, 10));
    for (Rect bounds : {Rect{3, 2, 20, 8}, Rect{9, 0, 20, 13}}) {
        const Diff d = compare(warm, 20, 8, bounds, bestIsa());
        EXPECT_LE(d.max, 1.0);
    }
}

TEST(RenderTest, TopRowOfTheBufferIsTheTopOfTheImage) {
    // Image space has y up: a crop of the upper half keeps the buffer's first rows.
    auto src = testing::makeBuffer(4, 4, [](int, int y, int c) -> std::uint8_t {
        return c == 3 ? 255 : static_cast<std::uint8_t>(y * 60);
    });
    const ImagePtr top = Image::fromPixelBuffer(src)->cropped(Rect{0, 2, 4, 2});
    auto ctx = Context::withOptions({});
    auto dst = media::PixelBuffer::create(4, 2);
    ASSERT_EQ(ctx->render(top, *dst, top->extent(), ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(pixelAt(*dst, 0, 0, 0), 0);
    EXPECT_EQ(pixelAt(*dst, 0, 1, 0), 60);
}

TEST(RenderTest, UncoveredPixelsAreBackgroundOrTransparent) {
    const ImagePtr small = Image::fromPixelBuffer(testing::solid(4, 4, 10, 20, 30))
                               ->transformed(Affine::translation(2, 2));
    auto ctx = Context::withOptions({});
    auto dst = media::PixelBuffer::create(8, 8);
    ASSERT_EQ(ctx->render(small, *dst, Rect{0, 0, 8, 8}, ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(pixelAt(*dst, 0, 0, 3), 0);
    EXPECT_EQ(pixelAt(*dst, 3, 3, 2), 30);
    const ImagePtr over =
        small->compositedOver(Image::constantColor(Color::rgb(0, 0, 1))->cropped(Rect{0, 0, 8, 8}));
    ASSERT_EQ(ctx->render(over, *dst, Rect{0, 0, 8, 8}, ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(pixelAt(*dst, 0, 0, 0), 255);  // blue background
    EXPECT_EQ(pixelAt(*dst, 0, 0, 3), 255);
    EXPECT_EQ(pixelAt(*dst, 3, 3, 0), 10);
}

TEST(RenderTest, TranslucentSourceOverBackgroundAgreesWithTheReference) {
    auto src = testing::makeBuffer(21, 11, [](int x, int y, int c) -> std::uint8_t {
        const int a = (x * 12 + y * 7) % 256;
        return c == 3 ? static_cast<std::uint8_t>(a) : static_cast<std::uint8_t>(a * (c + 1) / 4);
    });
    const ImagePtr image = Image::fromPixelBuffer(src);
    for (const auto& stages :
         {std::vector<ColorStage>{}, std::vector<ColorStage>{wb(9000, 0), GammaStage{0.5}}}) {
        const Diff d =
            compare(coverRecipe(image, stages, 30, 17), 30, 17, Rect{0, 0, 30, 17}, bestIsa());
        EXPECT_LE(d.max, 2.0);
        EXPECT_LE(d.mean, 0.2);
    }
}

TEST(RenderTest, OtherShapesUseTheReferenceArithmetic) {
    const ImagePtr rotated = Image::fromPixelBuffer(testing::gradient(16, 16))
                                 ->transformed(Affine{0.8, 0.6, -0.6, 0.8, 8, 0});
    const Diff d = compare(rotated, 24, 24, Rect{0, 0, 24, 24}, bestIsa());
    EXPECT_LE(d.max, 0.5);
}

TEST(RenderTest, ReportsWhatCannotBeRendered) {
    auto ctx = Context::withOptions({});
    auto dst = media::PixelBuffer::create(4, 4);
    const ImagePtr image = Image::fromPixelBuffer(testing::solid(4, 4, 1, 2, 3));
    EXPECT_EQ(ctx->render(nullptr, *dst, Rect{0, 0, 4, 4}, ColorSpace::sRGB),
              RenderResult::noImage);
    EXPECT_EQ(ctx->render(image, *dst, Rect{0, 0, 0, 4}, ColorSpace::sRGB),
              RenderResult::emptyBounds);
    auto shared = media::PixelBuffer::create(4, 4, {.shareable = true});
    auto imported = media::PixelBuffer::importShared(UniqueFd(::dup(shared->memfd())), 4, 4,
                                                     shared->bytesPerRow());
    ASSERT_NE(imported.buffer, nullptr);
    EXPECT_EQ(ctx->render(image, *imported.buffer, Rect{0, 0, 4, 4}, ColorSpace::sRGB),
              RenderResult::notWritable);
}

TEST(RenderTest, BitmapsAndPreviewSurfaces) {
    auto ctx = Context::withOptions({});
    const ImagePtr image = Image::fromPixelBuffer(testing::noise(12, 10, 11));
    auto bitmap = ctx->createBitmap(image, Rect{2, 3, 6, 5});
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->width, 6);
    EXPECT_EQ(bitmap->height, 5);
    auto dst = media::PixelBuffer::create(6, 5);
    ASSERT_EQ(ctx->render(image, *dst, Rect{2, 3, 6, 5}, ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(bitmap->pixels[0], pixelAt(*dst, 0, 0, 0));
    EXPECT_EQ(bitmap->pixels[bitmap->bytesPerRow * 4 + 5 * 4 + 2], pixelAt(*dst, 5, 4, 2));
    EXPECT_EQ(ctx->createBitmap(image, Rect{}), nullptr);
    EXPECT_EQ(ctx->createBitmap(image, Rect::infinite()), nullptr);
    EXPECT_EQ(ctx->createBitmap(nullptr, Rect{0, 0, 2, 2}), nullptr);

    auto surface = PreviewSurface::create(12, 10);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->generation(), 0u);
    ASSERT_EQ(ctx->render(image, *surface, image->extent(), ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(surface->generation(), 1u);
    auto direct = media::PixelBuffer::create(12, 10);
    ASSERT_EQ(ctx->render(image, *direct, image->extent(), ColorSpace::sRGB), RenderResult::ok);
    EXPECT_EQ(contents(*surface->buffer()), contents(*direct));
}

TEST(RenderTest, ContextKeepsDeviceAndOptions) {
    auto device = std::make_shared<const Device>(Device{"cpu"});
    ContextOptions named;
    named.cacheIntermediates = false;
    named.name = "Ostrel";
    auto withDevice = Context::withDevice(device, named);
    EXPECT_EQ(withDevice->device(), device);
    EXPECT_FALSE(withDevice->options().cacheIntermediates);
    EXPECT_EQ(withDevice->options().name, "Ostrel");
    ContextOptions unnamed;
    unnamed.cacheIntermediates = false;
    auto plain = Context::withOptions(unnamed);
    EXPECT_EQ(plain->device(), nullptr);
    EXPECT_FALSE(plain->options().name.has_value());
}

// Large enough for the workers; run under ThreadSanitizer too.
TEST(RenderTest, WorkersAndConcurrentRendersGiveTheSamePixels) {
    const ImagePtr input = Image::fromPixelBuffer(testing::noise(320, 180, 12));
    const ImagePtr image = coverRecipe(
        input, {wb(9187.3, 30), GammaStage{0.4}, ColorControlsStage{1, 0, 2}}, 640, 360);
    auto single = Context::withOptions({});
    auto expected = media::PixelBuffer::create(640, 360);
    ASSERT_EQ(single->render(image, *expected, Rect{0, 0, 640, 360}, ColorSpace::sRGB),
              RenderResult::ok);
    const auto want = contents(*expected);

    auto pooled = Context::withOptions(withWorkers(3));
    std::vector<std::future<std::vector<std::uint8_t>>> results;
    for (int t = 0; t < 3; ++t) {
        results.push_back(std::async(std::launch::async, [&] {
            auto dst = media::PixelBuffer::create(640, 360);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(pooled->render(image, *dst, Rect{0, 0, 640, 360}, ColorSpace::sRGB),
                          RenderResult::ok);
            }
            return contents(*dst);
        }));
    }
    for (auto& r : results) {
        EXPECT_EQ(r.get(), want);
    }
}

// The workers join a large render only when one thread is expected to take longer than the
// budget; the first large render measures on one thread. Small renders never share.
TEST(RenderTest, WorkersJoinOnlyRendersAboveTheBudget) {
    const ImagePtr image = coverRecipe(Image::fromPixelBuffer(testing::noise(320, 180, 13)),
                                       {wb(9187.3, 30), GammaStage{0.4}}, 640, 360);
    auto dst = media::PixelBuffer::create(640, 360);
    auto small = media::PixelBuffer::create(64, 36);
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> budget;
        std::vector<std::uint64_t> sharedAfterEach;
    };
    const Case cases[] = {
        {"no budget: always", std::nullopt, {1, 2, 3}},
        {"a tiny budget: from the second render", std::chrono::nanoseconds{1}, {0, 1, 2}},
        {"an hour: never", std::chrono::hours{1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ContextOptions options = withWorkers(3);
        options.workerBudget = c.budget;
        auto ctx = Context::withOptions(options);
        for (std::size_t k = 0; k < c.sharedAfterEach.size(); ++k) {
            ASSERT_EQ(ctx->render(image, *dst, Rect{0, 0, 640, 360}, ColorSpace::sRGB),
                      RenderResult::ok);
            EXPECT_EQ(ctx->sharedRenders(), c.sharedAfterEach[k]) << c.name << " render " << k;
        }
        ASSERT_EQ(ctx->render(image, *small, Rect{0, 0, 64, 36}, ColorSpace::sRGB),
                  RenderResult::ok);
        EXPECT_EQ(ctx->sharedRenders(), c.sharedAfterEach.back()) << c.name << " small";
    }
}

// Each shape of render keeps its own estimate: a small view's renders (costly per output
// pixel) on the same context neither put a camera frame's renders onto the workers nor keep
// them there; each shape's first large render measures on one thread.
TEST(RenderTest, EachShapeOfRenderKeepsItsOwnEstimate) {
    const ImagePtr camera = Image::fromPixelBuffer(testing::noise(640, 360, 21));
    const std::vector<ColorStage> stages{wb(9187.3, 30), GammaStage{0.4}};
    const ImagePtr frame = coverRecipe(camera, stages, 640, 360);
    const ImagePtr view = coverRecipe(camera, stages, 480, 300);
    auto frameDst = media::PixelBuffer::create(640, 360);
    auto viewDst = media::PixelBuffer::create(480, 300);
    ContextOptions options = withWorkers(3);
    options.workerBudget = std::chrono::nanoseconds{1};
    auto ctx = Context::withOptions(options);
    auto renderFrame = [&] {
        return ctx->render(frame, *frameDst, Rect{0, 0, 640, 360}, ColorSpace::sRGB);
    };
    auto renderView = [&] {
        return ctx->render(view, *viewDst, Rect{0, 0, 480, 300}, ColorSpace::sRGB);
    };
    ASSERT_EQ(renderView(), RenderResult::ok);
    ASSERT_EQ(renderView(), RenderResult::ok);
    EXPECT_EQ(ctx->sharedRenders(), 1u) << "the view's second render shares";
    ASSERT_EQ(renderFrame(), RenderResult::ok);
    EXPECT_EQ(ctx->sharedRenders(), 1u) << "the frame's first render measures on one thread";
    ASSERT_EQ(renderFrame(), RenderResult::ok);
    ASSERT_EQ(renderView(), RenderResult::ok);
    EXPECT_EQ(ctx->sharedRenders(), 3u) << "then each shape shares on its own estimate";
}

}  // namespace
}  // namespace corvane::image
