#include "app/ui/preview/live_preview_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <cstdlib>
#include <vector>

#include "app/video/color_processor.h"
#include "platform/dispatch/manual_run_loop.h"
#include "tests/platform/image/test_images.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

// What the view shows, as the window would compose it (device pixels, ratio 1 here).
QImage shown(LivePreviewView& view) {
    QApplication::processEvents();  // the pending repaint
    QWidget* surface = view.surfaceWidget();
    if (auto* gl = dynamic_cast<QOpenGLWidget*>(surface)) {
        return gl->grabFramebuffer().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // Without the window's background, so that what the view leaves transparent stays so.
    QImage image(surface->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    surface->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool rowsAre(const QImage& image, int y0, int y1, QRgb colour) {
    for (int y = y0; y < y1; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != colour) {
                return false;
            }
        }
    }
    return true;
}

const QRgb kBackground = qRgb(10, 10, 13);

const char* nameOf(PreviewRenderer r) {
    return r == PreviewRenderer::openGL ? "OpenGL" : "raster";
}

}  // namespace

void PrintTo(PreviewRenderer r, std::ostream* os) {
    *os << nameOf(r);
}

namespace {

class LivePreviewViewTest : public ::testing::TestWithParam<PreviewRenderer> {
  protected:
    void SetUp() override {
        if (GetParam() == PreviewRenderer::openGL && !openGLAvailable()) {
            // The run under Xvfb (Mesa's software renderer) must have it.
            if (std::getenv("CORVANE_EXPECT_OPENGL") != nullptr) {
                FAIL() << "OpenGL expected on " << QGuiApplication::platformName().toStdString();
            }
            GTEST_SKIP() << "no OpenGL on this platform (the raster case covers it)";
        }
    }

    std::unique_ptr<LivePreviewView> makeView(int w, int h, double radius = 0) {
        auto view = std::make_unique<LivePreviewView>(relay_, processor_.sharedContext(), radius,
                                                      main_, logs_, GetParam());
        view->resize(w, h);
        view->show();
        return view;
    }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
    std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
    FrameRelay relay_;
    ColorProcessor processor_;
};

TEST_P(LivePreviewViewTest, EmptyRelayShowsExactlyTheBackground) {
    auto view = makeView(320, 180);
    EXPECT_EQ(view->renderer(), GetParam());
    loop_.runUntilIdle();
    ASSERT_EQ(view->preview().frameCount(), 1);
    const QImage image = shown(*view);
    ASSERT_EQ(image.size(), QSize(320, 180));
    EXPECT_TRUE(rowsAre(image, 0, 180, kBackground));
    EXPECT_GE(view->framesShown(), 1);
}

TEST_P(LivePreviewViewTest, ShowsThePixelsOfTheCorrectedImage) {
    const ColorSettings adjusted{0.3, 0.4, 0.5, 20};
    const image::ImagePtr camera =
        image::Image::fromPixelBuffer(image::testing::noise(1280, 720, 5));
    relay_.setImage(processor_.process(camera, adjusted));
    // 1280 x 720 into 400 x 300: scale 0.3125, 400 x 225 between bands of 37.5 rows.
    auto view = makeView(400, 300);
    loop_.runUntilIdle();
    const QImage image = shown(*view);
    EXPECT_TRUE(rowsAre(image, 0, 37, kBackground));
    EXPECT_TRUE(rowsAre(image, 263, 300, kBackground));

    // The processor's own render of the picture corrected at the camera's size, then scaled
    // and placed as the fit does (rows 37 to 262, the outer two half covered), over the
    // background.
    auto corrected = media::PixelBuffer::create(1280, 720);
    ASSERT_TRUE(corrected);
    ASSERT_EQ(processor_.ciContext().render(processor_.process(camera, adjusted), *corrected,
                                            image::Rect{0, 0, 1280, 720}, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    const image::ImagePtr fitted = image::Image::fromPixelBuffer(corrected)
                                       ->transformed(image::Affine::scale(0.3125, 0.3125))
                                       ->transformed(image::Affine::translation(0, 37.5));
    const auto own = processor_.ciContext().createBitmap(
        fitted->compositedOver(image::Image::constantColor(kPreviewBackground)),
        image::Rect{0, 0, 400, 300});
    ASSERT_TRUE(own);
    int differing = 0;
    for (int y = 0; y < 300; ++y) {
        differing += std::memcmp(image.constScanLine(y), own->pixels.data() + y * own->bytesPerRow,
                                 400 * 4) != 0;
    }
    EXPECT_EQ(differing, 0) << nameOf(GetParam());
}

TEST_P(LivePreviewViewTest, KeepsRedrawingWithoutFramesAndFollowsTheSize) {
    relay_.setImage(image::Image::fromPixelBuffer(image::testing::noise(64, 36, 1)));
    auto view = makeView(320, 180);
    loop_.runUntilIdle();
    QApplication::processEvents();
    const int paints = view->framesShown();
    EXPECT_GE(paints, 1);
    loop_.advance(1s);
    EXPECT_EQ(view->preview().frameCount(), 31);
    EXPECT_EQ(view->preview().renderCount(), 1);
    QApplication::processEvents();
    EXPECT_EQ(view->framesShown(), paints) << "the same frame again is not painted again";

    view->resize(500, 200);
    loop_.advance(34ms);
    ASSERT_TRUE(view->preview().surface());
    EXPECT_EQ(view->preview().surface()->width(), 500);
    EXPECT_EQ(view->preview().surface()->height(), 200);
    const QImage image = shown(*view);
    EXPECT_EQ(image.size(), QSize(500, 200));
    // 64 x 36 into 500 x 200: pillarboxed, 355.6 wide; the leftmost column is background.
    EXPECT_EQ(image.pixel(0, 100), kBackground);
    EXPECT_NE(image.pixel(250, 100), kBackground);

    // Hidden (its window closed): no redraw timer at all, so nothing is drawn or logged.
    EXPECT_EQ(view->preview().frameCount(), 32);
    view->hide();
    EXPECT_FALSE(view->preview().isRunning());
    const auto renders = view->preview().renderCount();
    relay_.setImage(image::Image::fromPixelBuffer(image::testing::noise(64, 36, 2)));
    loop_.advance(1h);
    EXPECT_EQ(loop_.pendingCount(), 0u);
    EXPECT_EQ(view->preview().renderCount(), renders);
    EXPECT_EQ(view->preview().frameCount(), 32);
    EXPECT_EQ(logs_->records().size(), 1u) << "only the first draw's line";

    // Shown again: a draw at once, of the new frame, and 30 a second from then on.
    view->show();
    loop_.runUntilIdle();
    EXPECT_TRUE(view->preview().isRunning());
    EXPECT_EQ(view->preview().frameCount(), 33);
    EXPECT_EQ(view->preview().renderCount(), renders + 1);
    loop_.advance(1s);
    EXPECT_EQ(view->preview().frameCount(), 63);

    // The same when the window that holds it closes and opens.
    QWidget window;
    auto inWindow = std::make_unique<LivePreviewView>(relay_, processor_.sharedContext(), 0, main_,
                                                      logs_, GetParam(), &window);
    inWindow->resize(160, 90);
    EXPECT_FALSE(inWindow->preview().isRunning()) << "not shown yet";
    window.show();
    EXPECT_TRUE(inWindow->preview().isRunning());
    window.hide();
    EXPECT_FALSE(inWindow->preview().isRunning());
    window.show();
    EXPECT_TRUE(inWindow->preview().isRunning());
}

TEST_P(LivePreviewViewTest, CornerRadiusDecidesOpacityAndClipping) {
    auto square = makeView(120, 90, 0);
    EXPECT_TRUE(square->layerStyle().opaque);
    EXPECT_TRUE(square->testAttribute(Qt::WA_OpaquePaintEvent));
    auto rounded = makeView(120, 90, 7);
    EXPECT_FALSE(rounded->layerStyle().opaque);
    EXPECT_TRUE(rounded->layerStyle().clipsToBounds);
    EXPECT_FALSE(rounded->testAttribute(Qt::WA_OpaquePaintEvent));
    loop_.runUntilIdle();
    const QImage corners = shown(*rounded);
    EXPECT_LT(qAlpha(corners.pixel(0, 0)), 255) << "the corner is cut";
    EXPECT_EQ(corners.pixel(60, 45), kBackground);
}

// The automatic choice: no OpenGL or a software renderer gives the raster path, unless the
// override asks for OpenGL (as the run under Xvfb does).
TEST(LivePreviewViewChoiceTest, AutomaticTakesOpenGLOnlyOnAGpuOrWhenForced) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    FrameRelay relay;
    ColorProcessor processor;
    const LivePreviewView view(relay, processor.sharedContext(), 0, loop.makeQueue("main"),
                               std::make_shared<log::MemorySink>());
    const std::optional<std::string>& gl = openGLRenderer();
    const bool forced = std::getenv(kPreviewOpenGLVariable) != nullptr &&
                        std::string(std::getenv(kPreviewOpenGLVariable)) == "1";
    PreviewRenderer expected = PreviewRenderer::raster;
    if (gl && (forced || !isSoftwareRenderer(*gl))) {
        expected = PreviewRenderer::openGL;
    }
    EXPECT_EQ(view.renderer(), expected) << gl.value_or("(no OpenGL)") << " forced=" << forced;
    if (std::getenv("CORVANE_EXPECT_OPENGL") != nullptr) {
        EXPECT_TRUE(forced) << "the OpenGL run sets " << kPreviewOpenGLVariable;
        EXPECT_EQ(view.renderer(), PreviewRenderer::openGL);
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, LivePreviewViewTest,
                         ::testing::Values(PreviewRenderer::raster, PreviewRenderer::openGL),
                         [](const ::testing::TestParamInfo<PreviewRenderer>& p) {
                             return std::string(nameOf(p.param));
                         });

}  // namespace
}  // namespace corvane::ui
