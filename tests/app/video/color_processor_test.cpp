#include "app/video/color_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/reference.h"

#include "tests/platform/image/test_images.h"

namespace corvane {
namespace {

using image::Image;

// The colour stages of a recipe from the outside in, and the node under them.
struct Chain {
    std::vector<const image::ColorStage*> stages;  // outermost first
    const Image* below = nullptr;
};

Chain colourChain(const ImagePtr& processed) {
    Chain chain;
    const auto* crop = std::get_if<Image::Crop>(&processed->node());
    EXPECT_NE(crop, nullptr) << "process must end with a crop";
    if (crop == nullptr) {
        return chain;
    }
    const Image* node = crop->input.get();
    while (const auto* f = std::get_if<Image::Filtered>(&node->node())) {
        chain.stages.push_back(&f->stage);
        node = f->input.get();
    }
    chain.below = node;
    return chain;
}

ImagePtr camera(int w = 64, int h = 36) {
    return Image::fromPixelBuffer(image::testing::noise(w, h, 3));
}

ColorProcessorOptions noWorkers() {
    ColorProcessorOptions o;
    o.workerThreads = 0;
    return o;
}

TEST(ColorProcessorTest, ContextWithAndWithoutADevice) {
    auto device = std::make_shared<const image::Device>(image::Device{"test gpu"});
    ColorProcessorOptions withDevice = noWorkers();
    withDevice.deviceProvider = [device] { return device; };
    ColorProcessor gpu(withDevice);
    EXPECT_EQ(gpu.ciContext().device(), device);
    EXPECT_FALSE(gpu.ciContext().options().cacheIntermediates);
    EXPECT_EQ(gpu.ciContext().options().name, "Ostrel");

    ColorProcessor cpu(noWorkers());  // the default query finds no device here
    EXPECT_EQ(cpu.ciContext().device(), nullptr);
    EXPECT_FALSE(cpu.ciContext().options().cacheIntermediates);
    EXPECT_FALSE(cpu.ciContext().options().name.has_value());
}

TEST(ColorProcessorTest, NeutralSettingsOnlyCrop) {
    ColorProcessor p(noWorkers());
    const ImagePtr in = camera();
    const ImagePtr out = p.process(in, {});
    const Chain chain = colourChain(out);
    EXPECT_TRUE(chain.stages.empty());
    EXPECT_EQ(chain.below, in.get());
    EXPECT_EQ(out->extent(), in->extent());
}

TEST(ColorProcessorTest, StagesAreLeftOutAtTheirThresholds) {
    struct Case {
        ColorSettings settings;
        bool wb, gamma, contrast;
    };
    const Case cases[] = {
        {{0, 0, 0.004, 0.49}, false, false, false},    {{0, 0, 0, 0.5}, true, false, false},
        {{0, 0, 0.005, 0}, true, false, false},        {{0, 0, -0.005, 0}, true, false, false},
        {{0, 0, 0, -0.5}, true, false, false},         {{0.004, 0, 0, 0}, false, false, false},
        {{0.005, 0, 0, 0}, false, true, false},        {{0, -0.004, 0, 0}, false, false, false},
        {{0, -0.005, 0, 0}, false, false, true},       {{1, 1, 1, 100}, true, true, true},
        {{std::nan(""), 0, 0, 0}, false, true, false},  // not a number is not neutral
    };
    for (const Case& c : cases) {
        ColorProcessor p(noWorkers());
        const ImagePtr processed = p.process(camera(), c.settings);  // keeps the chain alive
        const Chain chain = colourChain(processed);
        std::vector<std::size_t> kinds;  // applied order: innermost first
        for (auto it = chain.stages.rbegin(); it != chain.stages.rend(); ++it) {
            kinds.push_back((*it)->index());
        }
        std::vector<std::size_t> expected;
        if (c.wb) {
            expected.push_back(0);
        }
        if (c.gamma) {
            expected.push_back(1);
        }
        if (c.contrast) {
            expected.push_back(2);
        }
        EXPECT_EQ(kinds, expected) << c.settings.brightness << " " << c.settings.contrast << " "
                                   << c.settings.warmth << " " << c.settings.tint;
    }
}

TEST(ColorProcessorTest, WhiteBalanceParameters) {
    struct Case {
        double warmth, tint, temperature;
    };
    const Case cases[] = {{1, 0, 9187.3}, {-1, 0, 5029.0}, {0.5, 0, 7613.5}, {0, 0.5, 6500}};
    for (const Case& c : cases) {
        ColorProcessor p(noWorkers());
        (void)p.process(camera(), {0, 0, c.warmth, c.tint});
        const auto n = std::get<image::Vector2>(p.wbFilter().value(image::kInputNeutralKey));
        const auto t = std::get<image::Vector2>(p.wbFilter().value(image::kInputTargetNeutralKey));
        EXPECT_NEAR(n.x, c.temperature, 0.05) << c.warmth;
        EXPECT_EQ(n.y, c.tint);
        EXPECT_EQ(t, (image::Vector2{6500, 0}));
    }
}

TEST(ColorProcessorTest, GammaAndContrastParameters) {
    struct Case {
        double brightness, contrast, power, multiplier;
    };
    for (const Case& c : {Case{1, 1, 0.4, 2}, Case{-1, -1, 2.5, 0.5}}) {
        ColorProcessor p(noWorkers());
        (void)p.process(camera(), {c.brightness, c.contrast, 0, 0});
        EXPECT_NEAR(std::get<double>(p.gammaFilter().value(image::kInputPowerKey)), c.power, 1e-12);
        EXPECT_NEAR(std::get<double>(p.contrastFilter().value(image::kInputContrastKey)),
                    c.multiplier, 1e-12);
        EXPECT_EQ(std::get<double>(p.contrastFilter().value(image::kInputBrightnessKey)), 0);
        EXPECT_EQ(std::get<double>(p.contrastFilter().value(image::kInputSaturationKey)), 1);
    }
}

// Contrast acts about perceptual mid-grey: sRGB 128 keeps its value at every setting, the
// curve keeps the order of the greys, and a moderate setting (+0.25) sends nothing above
// 10 % of full scale to black. Both the float reference and every kernel set agree.
TEST(ColorProcessorTest, ContrastPivotsOnMidGreyWithoutCrushingShadows) {
    auto ramp = image::testing::makeBuffer(256, 1, [](int x, int, int c) -> std::uint8_t {
        return c == 3 ? 255 : static_cast<std::uint8_t>(x);
    });
    const ImagePtr input = Image::fromPixelBuffer(ramp);
    for (double contrast : {-1.0, -0.5, -0.25, -0.1, 0.1, 0.25, 0.5, 1.0}) {
        ColorProcessor reference(noWorkers());
        const ImagePtr processed = reference.process(input, {0, contrast, 0, 0});
        const std::vector<float> exact =
            image::referenceRender(processed, 256, 1, image::Rect{0, 0, 256, 1});
        for (image::Isa isa :
             {image::Isa::scalar, image::Isa::sse41, image::Isa::avx2, image::Isa::avx512}) {
            ColorProcessorOptions options = noWorkers();
            options.isa = isa;
            ColorProcessor p(options);
            const ImagePtr out = p.process(input, {0, contrast, 0, 0});
            auto dst = media::PixelBuffer::create(256, 1);
            ASSERT_EQ(
                p.ciContext().render(out, *dst, image::Rect{0, 0, 256, 1}, image::ColorSpace::sRGB),
                image::RenderResult::ok);
            const std::string where =
                "contrast " + std::to_string(contrast) + " kernels " + image::isaName(isa);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(image::testing::pixelAt(*dst, 128, 0, c), 128) << where;
                EXPECT_EQ(std::lround(exact[128 * 4 + static_cast<std::size_t>(c)]), 128) << where;
            }
            for (int v = 1; v < 256; ++v) {
                EXPECT_GE(image::testing::pixelAt(*dst, v, 0, 1),
                          image::testing::pixelAt(*dst, v - 1, 0, 1))
                    << where << " at " << v;
                EXPECT_NEAR(image::testing::pixelAt(*dst, v, 0, 1),
                            exact[static_cast<std::size_t>(v) * 4 + 1], 1.0)
                    << where << " at " << v;
            }
            if (contrast > 0 && contrast <= 0.25) {
                for (int v = 26; v < 256; ++v) {
                    EXPECT_GT(image::testing::pixelAt(*dst, v, 0, 1), 0) << where << " at " << v;
                }
            }
        }
    }
}

// The stages handed out for reasoning are the ones process() applies, thresholds included;
// the white balance on its own is also there where process() leaves it out.
TEST(ColorProcessorTest, ColourStagesAreWhatProcessApplies) {
    const ColorSettings cases[] = {{0, 0, 0, 0},       {0, 0, 0.004, 0.49}, {0, 0, 0, 0.5},
                                   {0.004, 0.3, 0, 0}, {1, 1, 1, 100},      {-0.6, -0.2, -0.8, 37}};
    for (const ColorSettings& s : cases) {
        ColorProcessor p(noWorkers());
        const ImagePtr processed = p.process(camera(), s);
        const Chain chain = colourChain(processed);
        std::vector<image::ColorStage> applied;  // innermost first
        for (auto it = chain.stages.rbegin(); it != chain.stages.rend(); ++it) {
            applied.push_back(**it);
        }
        EXPECT_EQ(colorStages(s), applied)
            << s.brightness << " " << s.contrast << " " << s.warmth << " " << s.tint;
        if (!applied.empty() && applied.front().index() == 0) {
            EXPECT_EQ(image::ColorStage{whiteBalanceStage(s.warmth, s.tint)}, applied.front());
        }
    }
    EXPECT_FALSE(image::isIdentity(whiteBalanceStage(0.004, 0)));
    EXPECT_TRUE(image::isIdentity(whiteBalanceStage(0, 0)));
}

TEST(ColorProcessorTest, OutputExtentIsTheInputExtent) {
    ColorProcessor p(noWorkers());
    const ImagePtr moved = camera(20, 10)->transformed(image::Affine::translation(5.5, -3));
    EXPECT_EQ(p.process(moved, {1, -1, 0.7, -40})->extent(), moved->extent());
}

// Which source pixel lands where tells the geometry: each source row has its own value.
std::shared_ptr<media::PixelBuffer> rowCoded(int w, int h) {
    return image::testing::makeBuffer(w, h, [](int, int y, int c) -> std::uint8_t {
        return c == 3 ? 255 : static_cast<std::uint8_t>(y % 256);
    });
}

TEST(FillToSizeTest, CoversTheFrame) {
    struct Case {
        int w, h;
        double scale;
        int cutRows;  // source-space rows cut from top and bottom, in output pixels
    };
    for (const Case& c : {Case{1280, 720, 1.5, 0}, Case{640, 480, 3, 180}}) {
        const ImagePtr in = Image::fromPixelBuffer(rowCoded(c.w, c.h));
        const ImagePtr out = fillToSize(in, 1920, 1080);
        EXPECT_EQ(out->extent(), (image::Rect{0, 0, 1920, 1080}));
        // Crop(Composite(Translate(Scale(in)), Crop(black))).
        const auto& crop = std::get<Image::Crop>(out->node());
        const auto& comp = std::get<Image::Composite>(crop.input->node());
        const auto& translate = std::get<Image::Transform>(comp.foreground->node());
        const auto& scale = std::get<Image::Transform>(translate.input->node());
        EXPECT_EQ(scale.transform, image::Affine::scale(c.scale, c.scale));
        EXPECT_DOUBLE_EQ(translate.transform.tx, 0);
        EXPECT_DOUBLE_EQ(translate.transform.ty, -c.cutRows);

        auto ctx = image::Context::withOptions({});
        auto dst = media::PixelBuffer::create(1920, 1080);
        ASSERT_EQ(ctx->render(out, *dst, out->extent(), image::ColorSpace::sRGB),
                  image::RenderResult::ok);
        // The first output row shows source row cutRows / scale; no black anywhere.
        const int firstRow = static_cast<int>(c.cutRows / c.scale);
        EXPECT_NEAR(image::testing::pixelAt(*dst, 0, 0, 0), firstRow, 1);
        EXPECT_NEAR(image::testing::pixelAt(*dst, 1919, 1079, 0), (c.h - 1 - firstRow) % 256, 1);
        EXPECT_EQ(image::testing::pixelAt(*dst, 1919, 0, 3), 255);
    }
}

TEST(FillToSizeTest, EmptyExtentComesBackUnchanged) {
    const ImagePtr empty = camera()->cropped(image::Rect{1000, 1000, 5, 5});
    ASSERT_TRUE(empty->extent().isEmpty());
    EXPECT_EQ(fillToSize(empty, 1920, 1080), empty);
}

TEST(FillToSizeTest, NarrowImageIsScaledToTheWidth) {
    const ImagePtr out = fillToSize(camera(100, 400), 1920, 1080);
    const auto& crop = std::get<Image::Crop>(out->node());
    const auto& comp = std::get<Image::Composite>(crop.input->node());
    const auto& translate = std::get<Image::Transform>(comp.foreground->node());
    const auto& scale = std::get<Image::Transform>(translate.input->node());
    EXPECT_DOUBLE_EQ(scale.transform.a, 19.2);
    EXPECT_DOUBLE_EQ(translate.transform.ty, (1080 - 400 * 19.2) / 2);
}

// The virtual camera's frame placed back over the picture it was filled from: the picture's
// extent where the fill kept all of it (within a pixel), none where it cut rows or columns.
TEST(UnfillTest, TheFramePlacedBackOverThePictureUnlessTheFillCutPartOfIt) {
    struct Case {
        image::Rect picture;
        std::optional<image::Rect> placed;
    };
    const Case cases[] = {
        {{0, 0, 1280, 720}, image::Rect{0, 0, 1280, 720}},
        {{0, 0, 1920, 1080}, image::Rect{0, 0, 1920, 1080}},
        {{0, 0, 3840, 2160}, image::Rect{0, 0, 3840, 2160}},
        {{40, 20, 1280, 720}, image::Rect{40, 20, 1280, 720}},  // away from the origin
        {{0, 0, 640, 480}, std::nullopt},                       // 4:3: 60 rows cut off
        {{0, 0, 1080, 1920}, std::nullopt},                     // portrait
        {{0, 0, 1280, 722}, std::nullopt},                      // a row cut off
    };
    const ImagePtr frame = Image::fromPixelBuffer(media::PixelBuffer::create(1920, 1080));
    for (const Case& c : cases) {
        const ImagePtr back = unfill(frame, c.picture);
        ASSERT_EQ(back != nullptr, c.placed.has_value())
            << c.picture.width << "x" << c.picture.height;
        if (!back) {
            continue;
        }
        const image::Rect e = back->extent();
        EXPECT_NEAR(e.x, c.placed->x, 1e-9);
        EXPECT_NEAR(e.y, c.placed->y, 1e-9);
        EXPECT_NEAR(e.width, c.placed->width, 1e-9);
        EXPECT_NEAR(e.height, c.placed->height, 1e-9);
    }
    // Less than a pixel cut (1366 x 768 covers 1920.9 x 1080): kept, to the part shown.
    const ImagePtr nearly = unfill(frame, {0, 0, 1366, 768});
    ASSERT_TRUE(nearly);
    EXPECT_NEAR(nearly->extent().width, 1920 / 1.40625, 1e-9);
    EXPECT_NEAR(nearly->extent().x, (1366 - 1920 / 1.40625) / 2, 1e-9);
    EXPECT_EQ(nearly->extent().height, 768);
    EXPECT_FALSE(unfill(nullptr, {0, 0, 1280, 720}));
    EXPECT_FALSE(unfill(frame, {0, 0, 0, 720}));

    // Rendered back at the picture's size, the frame filled from a picture is that picture.
    const ImagePtr in = Image::fromPixelBuffer(rowCoded(1280, 720));
    auto ctx = image::Context::withOptions({});
    auto sent = media::PixelBuffer::create(1920, 1080);
    ASSERT_EQ(
        ctx->render(fillToSize(in, 1920, 1080), *sent, {0, 0, 1920, 1080}, image::ColorSpace::sRGB),
        image::RenderResult::ok);
    auto shown = media::PixelBuffer::create(1280, 720);
    ASSERT_EQ(ctx->render(unfill(Image::fromPixelBuffer(sent), in->extent()), *shown,
                          {0, 0, 1280, 720}, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    for (int y : {0, 1, 359, 718, 719}) {
        EXPECT_NEAR(image::testing::pixelAt(*shown, 640, y, 0), y % 256, 1) << "row " << y;
    }
}

}  // namespace
}  // namespace corvane
