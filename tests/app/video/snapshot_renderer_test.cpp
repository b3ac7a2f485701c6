#include "app/video/snapshot_renderer.h"

#include <gtest/gtest.h>

#include "app/video/color_processor.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/image/image.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr dispatch::Duration kTick =
    std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(1.0 / 24));

image::ImagePtr frameOfWidth(int width, int height) {
    auto buffer = media::PixelBuffer::create(width, height);
    return image::Image::fromPixelBuffer(std::move(buffer));
}

// The main queue and the snapshot queue run on two manual loops over one clock, so a test
// decides when a render finishes: until it runs the snapshot loop, a render is in flight.
class SnapshotRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderer_ = SnapshotRenderer::make(relay_, main_, snapshotLoop_);
        token_ = renderer_->subscribe([this](SnapshotField) { ++frameChanges_; });
    }
    void TearDown() override {
        renderer_.reset();
        snapshotLoop_.runUntilIdle();
        mainLoop_.runUntilIdle();
    }
    // Lets a pending render finish and its bitmap reach the main thread.
    void finishRender() {
        snapshotLoop_.runUntilIdle();
        mainLoop_.runUntilIdle();
    }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop mainLoop_{clock_};
    dispatch::ManualRunLoop snapshotLoop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = mainLoop_.makeQueue("main");
    std::shared_ptr<FrameRelay> relay_ = std::make_shared<FrameRelay>();
    std::shared_ptr<SnapshotRenderer> renderer_;
    std::shared_ptr<void> token_;
    int frameChanges_ = 0;
};

TEST_F(SnapshotRendererTest, IdleUntilStartedAndOneTimerForTwoStarts) {
    relay_->setImage(frameOfWidth(64, 36));
    mainLoop_.advance(1s);
    EXPECT_FALSE(renderer_->isSampling());
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u) << "no timer, no samples";

    renderer_->start();
    renderer_->start();
    EXPECT_TRUE(renderer_->isSampling());
    EXPECT_EQ(mainLoop_.pendingCount(), 1u) << "one timer's next tick";

    mainLoop_.advance(kTick);
    EXPECT_TRUE(renderer_->inFlight());
    EXPECT_EQ(snapshotLoop_.pendingCount(), 1u);
    finishRender();
    ASSERT_TRUE(renderer_->frame());
    EXPECT_EQ(renderer_->frame()->width, 64);
    EXPECT_EQ(renderer_->frame()->height, 36);
    EXPECT_FALSE(renderer_->inFlight());
    EXPECT_EQ(frameChanges_, 1);
}

TEST_F(SnapshotRendererTest, TicksWhileARenderIsInFlightAreDroppedNotQueued) {
    relay_->setImage(frameOfWidth(64, 36));
    renderer_->start();
    mainLoop_.advance(kTick);
    ASSERT_TRUE(renderer_->inFlight());

    // Five more ticks while the render is slow: none of them starts another.
    mainLoop_.advance(5 * kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 1u);
    EXPECT_FALSE(renderer_->frame());

    finishRender();
    EXPECT_TRUE(renderer_->frame());
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u) << "published ticks are not replayed";
    // The next tick after publication starts the next sample.
    mainLoop_.advance(kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 1u);
}

TEST_F(SnapshotRendererTest, WideSamplesAreScaledToTheWidthCapNarrowOnesKeptAsTheyAre) {
    EXPECT_DOUBLE_EQ(SnapshotRenderer::scaleFor(1280, 600), 0.46875);
    EXPECT_DOUBLE_EQ(SnapshotRenderer::scaleFor(600, 600), 1);
    EXPECT_DOUBLE_EQ(SnapshotRenderer::scaleFor(320, 600), 1);

    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    // 720 × 0.46875 = 337.5 rows, taken in whole pixels.
    const Case cases[] = {{1280, 720, 600, 338}, {600, 400, 600, 400}, {320, 180, 320, 180}};
    renderer_->start();
    for (const Case& c : cases) {
        relay_->setImage(frameOfWidth(c.width, c.height));
        mainLoop_.advance(kTick);
        finishRender();
        ASSERT_TRUE(renderer_->frame()) << c.width;
        EXPECT_EQ(renderer_->frame()->width, c.expectedWidth) << c.width;
        EXPECT_EQ(renderer_->frame()->height, c.expectedHeight) << c.width;
    }
}

// Told the view's size, the renderer makes each sample at the size it is shown in where
// that is below the cap, so the view copies it instead of scaling it at every paint.
TEST_F(SnapshotRendererTest, SamplesFitTheViewWhereItIsSmallerThanTheCap) {
    struct Case {
        double viewWidth, viewHeight;  // device pixels; 0: not told
        int width, height;
        double scale;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {0, 0, 1280, 720, 0.46875, 600, 338},           // the cap alone
        {268, 151, 1280, 720, 268.0 / 1280, 268, 151},  // the panel's preview at 1x
        {536, 302, 1280, 720, 536.0 / 1280, 536, 302},  // ... at 2x
        {1000, 1000, 1280, 720, 0.46875, 600, 338},     // a larger view: the cap
        {300, 100, 1280, 720, 100.0 / 720, 178, 100},   // a short view: its height
        {1000, 1000, 320, 180, 1, 320, 180},            // never up
    };
    renderer_->start();
    for (const Case& c : cases) {
        renderer_->setViewSize(c.viewWidth, c.viewHeight);
        EXPECT_DOUBLE_EQ(renderer_->sampleScale(c.width, c.height), c.scale) << c.viewWidth;
        relay_->setImage(frameOfWidth(c.width, c.height));
        mainLoop_.advance(kTick);
        finishRender();
        ASSERT_TRUE(renderer_->frame()) << c.viewWidth;
        EXPECT_EQ(renderer_->frame()->width, c.expectedWidth) << c.viewWidth;
        EXPECT_EQ(renderer_->frame()->height, c.expectedHeight) << c.viewWidth;
    }
}

TEST_F(SnapshotRendererTest, EmptyRelayKeepsTheLastSnapshotAndStopClearsIt) {
    relay_->setImage(frameOfWidth(64, 36));
    renderer_->start();
    mainLoop_.advance(kTick);
    finishRender();
    const auto last = renderer_->frame();
    ASSERT_TRUE(last);

    relay_->setImage(nullptr);
    mainLoop_.advance(10 * kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u);
    EXPECT_EQ(renderer_->frame(), last);

    renderer_->stop();
    EXPECT_FALSE(renderer_->frame());
    EXPECT_FALSE(renderer_->isSampling());
    EXPECT_EQ(frameChanges_, 2);
    relay_->setImage(frameOfWidth(64, 36));
    mainLoop_.advance(10 * kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u) << "no timer after stop";
}

TEST_F(SnapshotRendererTest, ARenderUnderWayWhenStoppedStillPublishesAndClearsInFlight) {
    relay_->setImage(frameOfWidth(64, 36));
    renderer_->start();
    mainLoop_.advance(kTick);
    renderer_->stop();
    EXPECT_TRUE(renderer_->inFlight());
    finishRender();
    EXPECT_TRUE(renderer_->frame());
    EXPECT_FALSE(renderer_->inFlight());

    // Started again, it samples at once on its next tick.
    renderer_->start();
    mainLoop_.advance(kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 1u);
}

TEST_F(SnapshotRendererTest, TicksAndRendersAfterTheRendererIsGoneDoNothing) {
    relay_->setImage(frameOfWidth(64, 36));
    renderer_->start();
    mainLoop_.advance(kTick);
    std::weak_ptr<SnapshotRenderer> weak = renderer_;
    renderer_.reset();
    EXPECT_TRUE(weak.expired()) << "neither the timer nor the render holds it";
    finishRender();
    mainLoop_.advance(5 * kTick);
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u);
}

TEST_F(SnapshotRendererTest, AZeroWidthImageIsSkipped) {
    relay_->setImage(std::make_shared<image::Image>(image::Image::Constant{image::Color::black()},
                                                    image::Rect{0, 0, 0, 10}));
    renderer_->start();
    mainLoop_.advance(kTick);
    EXPECT_FALSE(renderer_->inFlight());
    EXPECT_EQ(snapshotLoop_.pendingCount(), 0u);
}

// The snapshot is the camera's picture corrected at its own size, then scaled: exactly that,
// pixel for pixel (on the test pattern's hard edges too, where correcting a scaled picture
// instead differs).
TEST(SnapshotBitmapTest, TheCorrectedPictureScaledDown) {
    auto buffer = media::PixelBuffer::create(1280, 720);
    capture::drawTestPattern(*buffer, {7, 7 * 33'333'333});
    ColorProcessor processor;
    const auto corrected = processor.process(image::Image::fromPixelBuffer(buffer),
                                             ColorSettings{0.25, 0.4, 0.6, -30});
    auto context = image::Context::withOptions({});
    auto correctedPixels = media::PixelBuffer::create(1280, 720);
    ASSERT_EQ(context->render(corrected, *correctedPixels, image::Rect{0, 0, 1280, 720},
                              image::ColorSpace::sRGB),
              image::RenderResult::ok);
    const double s = SnapshotRenderer::scaleFor(1280, 600);
    const auto expected = context->createBitmap(
        image::Image::fromPixelBuffer(correctedPixels)->transformed(image::Affine::scale(s, s)),
        image::Rect{0, 0, 600, 337.5});
    const auto snapshot = makeSnapshotBitmap(*context, corrected, s);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->width, 600);
    EXPECT_EQ(snapshot->height, expected->height);
    EXPECT_EQ(snapshot->pixels, expected->pixels);

    // Unscaled: the corrected picture as it is.
    const auto unscaled = makeSnapshotBitmap(*context, corrected, 1);
    ASSERT_TRUE(unscaled);
    EXPECT_EQ(unscaled->width, 1280);
    EXPECT_FALSE(makeSnapshotBitmap(*context, nullptr, s));
}

}  // namespace
}  // namespace corvane
