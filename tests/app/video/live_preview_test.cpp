#include "app/video/live_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/video/color_processor.h"
#include "platform/dispatch/manual_run_loop.h"
#include "tests/platform/image/test_images.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The background as the surface stores it: premultiplied BGRA of an opaque colour.
std::array<std::uint8_t, 4> backgroundBGRA() {
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
    return {byte(kPreviewBackground.blue), byte(kPreviewBackground.green),
            byte(kPreviewBackground.red), 255};
}

struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // tightly packed rows
    [[nodiscard]] const std::uint8_t* at(int x, int y) const {
        return bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

Pixels read(media::PixelBuffer& b) {
    media::ScopedPixelLock lock(b, media::LockFlags::readOnly);
    Pixels p{b.width(), b.height(), {}};
    p.bytes.resize(static_cast<std::size_t>(b.width()) * b.height() * 4);
    for (int y = 0; y < b.height(); ++y) {
        std::memcpy(p.bytes.data() + static_cast<std::size_t>(y) * b.width() * 4,
                    lock.base() + static_cast<std::size_t>(y) * b.bytesPerRow(),
                    static_cast<std::size_t>(b.width()) * 4);
    }
    return p;
}

// Rows [y0, y1) all of the background colour.
bool rowsAreBackground(const Pixels& p, int y0, int y1) {
    const auto bg = backgroundBGRA();
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < p.width; ++x) {
            if (std::memcmp(p.at(x, y), bg.data(), 4) != 0) {
                return false;
            }
        }
    }
    return true;
}

TEST(FitPlacementTest, WholePictureCentredWithBands) {
    struct Case {
        image::Rect extent;
        double w, h;
        double scale;
        image::Rect frame;
    };
    const Case cases[] = {
        // Letterboxed: bands of 218.75 above and below.
        {{0, 0, 1280, 720}, 1000, 1000, 0.78125, {0, 218.75, 1000, 562.5}},
        // Portrait in landscape: pillarboxed, 607.5 wide.
        {{0, 0, 720, 1280}, 1920, 1080, 0.84375, {656.25, 0, 607.5, 1080}},
        // Same aspect: fills exactly.
        {{0, 0, 1280, 720}, 1920, 1080, 1.5, {0, 0, 1920, 1080}},
        // An extent away from the origin is moved to the centre all the same.
        {{100, 50, 200, 100}, 400, 400, 2, {0, 100, 400, 200}},
    };
    for (const Case& c : cases) {
        const auto fit = fitPlacement(c.extent, c.w, c.h);
        ASSERT_TRUE(fit);
        EXPECT_DOUBLE_EQ(fit->scale, c.scale);
        EXPECT_EQ(fit->frame, c.frame) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(fitPlacement({0, 0, 0, 720}, 100, 100));
    EXPECT_FALSE(fitPlacement({0, 0, 1280, 720}, 0, 100));
}

TEST(FitPlacementTest, TheFrameRecipeHasTheFittedExtentOverTheBackground) {
    const image::ImagePtr camera =
        image::Image::fromPixelBuffer(media::PixelBuffer::create(1280, 720));
    const image::ImagePtr frame = previewFrame(camera, 1000, 1000);
    EXPECT_EQ(frame->extent(), (image::Rect{0, 0, 1000, 1000}));
    const auto* crop = std::get_if<image::Image::Crop>(&frame->node());
    ASSERT_NE(crop, nullptr);
    const auto* composite = std::get_if<image::Image::Composite>(&crop->input->node());
    ASSERT_NE(composite, nullptr);
    EXPECT_EQ(composite->foreground->extent(), (image::Rect{0, 218.75, 1000, 562.5}));

    // No image, or one with an empty extent: the background alone.
    for (const image::ImagePtr& none :
         {image::ImagePtr{}, camera->cropped(image::Rect{0, 0, 0, 0})}) {
        const image::ImagePtr bg = previewFrame(none, 64, 48);
        EXPECT_EQ(bg->extent(), (image::Rect{0, 0, 64, 48}));
        const auto* c = std::get_if<image::Image::Crop>(&bg->node());
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(std::holds_alternative<image::Image::Constant>(c->input->node()));
    }
}

TEST(PreviewPathTest, SoftwareOpenGLTakesTheRasterPathUnlessForced) {
    struct Case {
        std::optional<std::string_view> renderer;
        bool forced;
        PreviewPath path;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, PreviewPath::raster},
        {"LLVMPIPE", false, PreviewPath::raster},
        {"softpipe", false, PreviewPath::raster},
        {"Mesa swrast", false, PreviewPath::raster},
        {"Software Rasterizer", false, PreviewPath::raster},
        {"SWR AVX2 (LLVM 12.0.0, 256 bits)", false, PreviewPath::raster},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", false, PreviewPath::raster},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, PreviewPath::openGL},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false,
         PreviewPath::openGL},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, PreviewPath::openGL},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false, PreviewPath::openGL},
        {"virgl (AMD Radeon RX 6600)", false, PreviewPath::openGL},
        {"", false, PreviewPath::openGL},  // a driver that names nothing is taken at its word
        {std::nullopt, false, PreviewPath::raster},
        {std::nullopt, true, PreviewPath::raster},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(previewPathFor(c.renderer, c.forced), c.path)
            << std::string(c.renderer.value_or("(no OpenGL)")) << " forced=" << c.forced;
    }
}

TEST(PreviewLayerStyleTest, OnlyAPositiveRadiusClipsAndLetsTheWindowShowThrough) {
    EXPECT_TRUE(previewLayerStyle(0).opaque);
    EXPECT_FALSE(previewLayerStyle(0).clipsToBounds);
    EXPECT_FALSE(previewLayerStyle(7).opaque);
    EXPECT_TRUE(previewLayerStyle(7).clipsToBounds);
}

class LivePreviewTest : public ::testing::Test {
  protected:
    LivePreviewTest() {
        ColorProcessorOptions options;
        options.workerThreads = 2;  // the large renders share rows, as in the program
        processor_ = std::make_unique<ColorProcessor>(options);
        preview_ = std::make_unique<LivePreview>(
            relay_, processor_->sharedContext(), main_, logs_,
            LivePreview::Hooks{[this] { return drawable_; }, [this] { ++presented_; }});
    }

    std::vector<std::string> previewLines() const {
        std::vector<std::string> lines;
        for (const log::Record& r : logs_->records()) {
            if (r.category == "Preview") {
                EXPECT_EQ(r.level, log::Level::info);
                lines.push_back(r.message);
            }
        }
        return lines;
    }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
    std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
    FrameRelay relay_;
    std::unique_ptr<ColorProcessor> processor_;
    std::optional<DrawableSize> drawable_ = DrawableSize{640, 480};
    int presented_ = 0;
    std::unique_ptr<LivePreview> preview_;
};

TEST_F(LivePreviewTest, EmptyRelayDrawsExactlyTheBackground) {
    ASSERT_TRUE(preview_->draw());
    ASSERT_TRUE(preview_->surface());
    EXPECT_EQ(preview_->surface()->width(), 640);
    EXPECT_EQ(preview_->surface()->height(), 480);
    EXPECT_TRUE(rowsAreBackground(read(*preview_->surface()->buffer()), 0, 480));
    EXPECT_EQ(backgroundBGRA(), (std::array<std::uint8_t, 4>{13, 10, 10, 255}));
}

TEST_F(LivePreviewTest, AFrameShowsTheCorrectedPixelsAtTheFittedSize) {
    const ColorSettings adjusted{0.3, 0.4, 0.5, 20};
    const image::ImagePtr camera =
        image::Image::fromPixelBuffer(image::testing::noise(1280, 720, 7));
    const image::ImagePtr corrected = processor_->process(camera, adjusted);
    relay_.setImage(corrected);

    // 1280 x 720 into 640 x 480: scale 0.5, 640 x 360 between bands of 60 rows.
    ASSERT_TRUE(preview_->draw());
    const Pixels shown = read(*preview_->surface()->buffer());
    EXPECT_TRUE(rowsAreBackground(shown, 0, 60));
    EXPECT_TRUE(rowsAreBackground(shown, 420, 480));

    // The processor's own render of the order the preview follows: the picture corrected at
    // the camera's size, then scaled to the fitted size.
    auto correctedBuffer = media::PixelBuffer::create(1280, 720);
    ASSERT_TRUE(correctedBuffer);
    ASSERT_EQ(processor_->ciContext().render(corrected, *correctedBuffer,
                                             image::Rect{0, 0, 1280, 720}, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    const auto own = processor_->ciContext().createBitmap(
        image::Image::fromPixelBuffer(correctedBuffer)->transformed(image::Affine::scale(0.5, 0.5)),
        image::Rect{0, 0, 640, 360});
    ASSERT_TRUE(own);
    int differing = 0;
    for (int y = 0; y < 360; ++y) {
        differing += std::memcmp(shown.at(0, y + 60), own->pixels.data() + y * own->bytesPerRow,
                                 640 * 4) != 0;
    }
    EXPECT_EQ(differing, 0) << "rows that differ from the processor's own render";
    EXPECT_FALSE(rowsAreBackground(shown, 60, 61)) << "the picture is there";

    // Pixels already corrected (the virtual camera's frame) are only scaled: the same
    // picture as pixels gives the same view.
    relay_.setImage(image::Image::fromPixelBuffer(correctedBuffer));
    ASSERT_TRUE(preview_->draw());
    EXPECT_EQ(read(*preview_->surface()->buffer()).bytes, shown.bytes);
    relay_.setImage(corrected);

    // A drawable whose fit leaves fractional bands (218.75 rows): only whole background
    // rows outside, the picture inside.
    drawable_ = DrawableSize{1000, 1000};
    ASSERT_TRUE(preview_->draw());
    const Pixels square = read(*preview_->surface()->buffer());
    EXPECT_TRUE(rowsAreBackground(square, 0, 218));
    EXPECT_TRUE(rowsAreBackground(square, 782, 1000));
    EXPECT_FALSE(rowsAreBackground(square, 219, 220));
    EXPECT_FALSE(rowsAreBackground(square, 780, 781));
}

TEST_F(LivePreviewTest, RedrawsThirtyTimesASecondWhetherOrNotFramesArrive) {
    relay_.setImage(image::Image::fromPixelBuffer(image::testing::noise(64, 36, 1)));
    preview_->start();
    loop_.runUntilIdle();
    EXPECT_EQ(preview_->frameCount(), 1);

    // No new frame for a second: 30 more draws, each shown, the picture rendered once.
    loop_.advance(1s);
    EXPECT_EQ(preview_->frameCount(), 31);
    EXPECT_EQ(presented_, 31);
    EXPECT_EQ(preview_->renderCount(), 1);

    // A new frame is rendered at the next tick; a cleared relay leaves the background.
    relay_.setImage(image::Image::fromPixelBuffer(image::testing::noise(64, 36, 2)));
    loop_.advance(34ms);
    EXPECT_EQ(preview_->renderCount(), 2);
    relay_.setImage(nullptr);
    loop_.advance(34ms);
    EXPECT_EQ(preview_->renderCount(), 3);
    EXPECT_TRUE(rowsAreBackground(read(*preview_->surface()->buffer()), 0, 480));

    // Off screen the clock keeps going but nothing is drawn or shown.
    drawable_.reset();
    const int shownBefore = presented_;
    loop_.advance(1s);
    EXPECT_EQ(preview_->frameCount(), 63);
    EXPECT_EQ(presented_, shownBefore);

    // Gone: the timer stops with it.
    preview_.reset();
    loop_.advance(1s);
    EXPECT_EQ(loop_.pendingCount(), 0u);
}

TEST_F(LivePreviewTest, LogsTheFirstDrawAndEvery120thAfterIt) {
    preview_->start();
    loop_.runUntilIdle();
    while (preview_->frameCount() < 121) {
        loop_.advance(10ms);
    }
    relay_.setImage(image::Image::fromPixelBuffer(image::testing::noise(64, 36, 1)));
    drawable_.reset();
    while (preview_->frameCount() < 260) {
        loop_.advance(10ms);
    }
    EXPECT_EQ(previewLines(),
              (std::vector<std::string>{
                  "draw #1 drawable=true size=640.000000x480.000000 hasImage=false",
                  "draw #121 drawable=true size=640.000000x480.000000 hasImage=false",
                  "draw #241 drawable=false size=0.000000x0.000000 hasImage=true"}));
}

}  // namespace
}  // namespace corvane
