// The frame pipeline on its own, sending to the real extension on the in-process camera
// system, watched by a viewer of the virtual camera.
#include "app/video/frame_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/video/auto_adjust.h"
#include "app/video/live_preview.h"
#include "app/video/snapshot_renderer.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/contract.h"
#include "tests/app/virtual_camera/in_process_extension.h"
#include "tests/platform/image/test_images.h"

namespace corvane {
namespace {

ColorProcessorOptions noWorkers() {
    ColorProcessorOptions options;
    options.workerThreads = 0;
    return options;
}

// The image's pixels, rendered at its own size.
std::vector<std::uint8_t> pixelsOf(const image::ImagePtr& image, image::Context& context) {
    const image::Rect extent = image->extent();
    auto buffer =
        media::PixelBuffer::create(static_cast<int>(extent.width), static_cast<int>(extent.height));
    EXPECT_EQ(context.render(image, *buffer, extent, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    media::ScopedPixelLock lock(*buffer, media::LockFlags::readOnly);
    return {lock.base(), lock.base() + buffer->dataSize()};
}

// The largest difference of any channel between a bitmap and rows [y0, y0 + bitmap height)
// of a buffer as wide.
int largestDifference(const image::Bitmap& a, media::PixelBuffer& b, int y0 = 0) {
    media::ScopedPixelLock lock(b, media::LockFlags::readOnly);
    int worst = 0;
    for (int y = 0; y < a.height; ++y) {
        const std::uint8_t* p = a.pixels.data() + y * a.bytesPerRow;
        const std::uint8_t* q = lock.base() + static_cast<std::size_t>(y + y0) * b.bytesPerRow();
        for (int i = 0; i < a.width * 4; ++i) {
            worst = std::max(worst, std::abs(p[i] - q[i]));
        }
    }
    return worst;
}

struct FramePipelineTest : testing::InProcessExtension {
    FramePipelineTest() {
        const auto device = VirtualCameraSink::findDeviceID(*viewer);
        EXPECT_TRUE(device);
        const auto output = viewer->deviceStreams(*device).at(0);
        EXPECT_EQ(viewer->setFrameHandler(output,
                                          [this](const cmio::ReceivedFrame& f) {
                                              seen.push_back(f.sampleBuffer->imageBuffer());
                                          }),
                  cmio::kStatusOK);
        EXPECT_EQ(viewer->startStream(*device, output), cmio::kStatusOK);
        loop.runUntilIdle();
    }

    // One camera frame through the pipeline, then the camera system's work.
    void frame() {
        pipeline.handleFrame(camera);
        loop.runUntilIdle();
    }

    std::shared_ptr<cmio::CameraSystemClient> viewer = system.connect("viewer");
    std::vector<std::shared_ptr<media::PixelBuffer>> seen;
    std::shared_ptr<media::PixelBuffer> camera = image::testing::noise(64, 36, 5);
    FramePipeline pipeline{noWorkers(),
                           std::make_unique<VirtualCameraSink>(
                               system.connect(std::string(kAppBundleIdentifier)), logSink, clock)};
};

TEST_F(FramePipelineTest, TheRelayHoldsTheFrameCorrectedWithTheSettingsHandedIn) {
    ColorProcessor reference(noWorkers());
    const auto input = image::Image::fromPixelBuffer(camera);
    const ColorSettings adjusted{0.4, -0.3, 0.5, 20};
    for (const ColorSettings& settings : {ColorSettings{}, adjusted}) {
        pipeline.setSettings(settings);
        frame();
        ASSERT_TRUE(pipeline.frameRelay().image());
        EXPECT_EQ(pixelsOf(pipeline.frameRelay().image(), reference.ciContext()),
                  pixelsOf(reference.process(input, settings), reference.ciContext()))
            << "brightness " << settings.brightness;
    }
    EXPECT_EQ(pipeline.framesIn(), 2u);
    pipeline.clearPicture();
    EXPECT_FALSE(pipeline.frameRelay().image());
}

// The model tells the views there is a picture once per picture after none, and once
// after each switch to another camera, with the number of that switch's request.
TEST_F(FramePipelineTest, AFrameSaysWhetherItIsTheFirstPictureSinceNone) {
    using Report = std::optional<std::uint64_t>;
    EXPECT_EQ(pipeline.handleFrame(camera), Report(0));
    EXPECT_EQ(pipeline.handleFrame(camera), std::nullopt);
    pipeline.clearPicture();
    EXPECT_EQ(pipeline.handleFrame(camera), Report(0));
    ASSERT_EQ(pipeline.startSending(), std::nullopt);
    EXPECT_EQ(pipeline.handleFrame(camera), std::nullopt) << "the same while sending";
    EXPECT_EQ(pipeline.newPicture(), 1u);
    EXPECT_EQ(pipeline.newPicture(), 2u);
    EXPECT_EQ(pipeline.handleFrame(camera), Report(2)) << "the relay held a picture";
    EXPECT_EQ(pipeline.handleFrame(camera), std::nullopt);
    pipeline.clearPicture();
    EXPECT_EQ(pipeline.handleFrame(camera), Report(2));
    pipeline.stopSending();
    loop.runUntilIdle();
}

TEST_F(FramePipelineTest, SendsOnlyBetweenStartAndStopAndCountsWhatTheCameraTook) {
    frame();
    EXPECT_FALSE(pipeline.isSending());
    EXPECT_EQ(pipeline.framesOut(), 0u);
    EXPECT_TRUE(pipeline.frameRelay().image()) << "the previews get frames all the same";

    ASSERT_EQ(pipeline.startSending(), std::nullopt);
    EXPECT_TRUE(pipeline.isSending());
    loop.runUntilIdle();
    seen.clear();
    frame();
    EXPECT_EQ(pipeline.framesOut(), 1u);
    ASSERT_EQ(seen.size(), 1u) << "the viewer sees the frame the pipeline sent";
    EXPECT_EQ(seen.back()->width(), cmio::kVirtualCameraWidth);
    EXPECT_EQ(seen.back()->height(), cmio::kVirtualCameraHeight);

    pipeline.stopSending();
    EXPECT_FALSE(pipeline.isSending());
    frame();
    EXPECT_EQ(pipeline.framesIn(), 3u);
    EXPECT_EQ(pipeline.framesOut(), 1u);
    EXPECT_EQ(seen.size(), 1u);
}

// What the previews show is what the call shows: the virtual camera's frame scaled to the
// view, to within rounding, also on a camera's grain (noise), where correcting a scaled
// picture instead differs by tens of levels. With the virtual camera off, the picture
// corrected at the camera's size and then scaled, the same order.
TEST_F(FramePipelineTest, ThePreviewsShowTheVirtualCamerasFrameScaledToTheView) {
    camera = image::testing::noise(1280, 720, 9);
    const ColorSettings adjusted{0.3, 0.4, 0.5, 20};
    pipeline.setSettings(adjusted);
    ASSERT_EQ(pipeline.startSending(), std::nullopt);
    loop.runUntilIdle();
    seen.clear();
    frame();
    ASSERT_EQ(seen.size(), 1u);
    const std::shared_ptr<media::PixelBuffer> sent = seen.back();
    image::Context& ctx = pipeline.processor().ciContext();

    // The live preview, 640 x 480: the picture 640 x 360 between bands of 60 rows.
    std::optional<DrawableSize> drawable = DrawableSize{640, 480};
    LivePreview live(pipeline.frameRelay(), pipeline.processor().sharedContext(),
                     loop.makeQueue("main"), logSink,
                     LivePreview::Hooks{[&] { return drawable; }, {}});
    ASSERT_TRUE(live.draw());
    const auto callInView = ctx.createBitmap(
        image::Image::fromPixelBuffer(sent)->transformed(image::Affine::scale(1 / 3.0, 1 / 3.0)),
        image::Rect{0, 0, 640, 360});
    ASSERT_TRUE(callInView);
    EXPECT_LE(largestDifference(*callInView, *live.surface()->buffer(), 60), 2);

    // What reads the camera (Auto) still finds the camera's own frame behind the picture,
    // not the corrected one the call got.
    EXPECT_EQ(cameraFrameOf(pipeline.frameRelay().recipe()), camera);
    EXPECT_NE(cameraFrameOf(pipeline.frameRelay().image()), camera);

    // The panel's snapshot, 600 wide.
    const double s = SnapshotRenderer::scaleFor(1280, 600);
    const auto snapshot = makeSnapshotBitmap(ctx, pipeline.frameRelay().image(), s);
    ASSERT_TRUE(snapshot);
    const auto callInPanel = ctx.createBitmap(image::Image::fromPixelBuffer(sent)->transformed(
                                                  image::Affine::scale(600 / 1920.0, 600 / 1920.0)),
                                              image::Rect{0, 0, 600, 337.5});
    ASSERT_TRUE(callInPanel);
    ASSERT_EQ(snapshot->height, callInPanel->height);
    auto snapshotPixels = media::PixelBuffer::create(snapshot->width, snapshot->height);
    {
        media::ScopedPixelLock lock(*snapshotPixels, media::LockFlags::readWrite);
        for (int y = 0; y < snapshot->height; ++y) {
            std::memcpy(lock.base() + static_cast<std::size_t>(y) * snapshotPixels->bytesPerRow(),
                        snapshot->pixels.data() + y * snapshot->bytesPerRow,
                        static_cast<std::size_t>(snapshot->width) * 4);
        }
    }
    EXPECT_LE(largestDifference(*callInPanel, *snapshotPixels), 2);

    // Without the virtual camera: the camera's picture corrected at its own size, scaled.
    pipeline.stopSending();
    frame();
    ColorProcessor reference(noWorkers());
    auto corrected = media::PixelBuffer::create(1280, 720);
    ASSERT_EQ(reference.ciContext().render(
                  reference.process(image::Image::fromPixelBuffer(camera), adjusted), *corrected,
                  image::Rect{0, 0, 1280, 720}, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    const auto correctedInView = ctx.createBitmap(
        image::Image::fromPixelBuffer(corrected)->transformed(image::Affine::scale(0.5, 0.5)),
        image::Rect{0, 0, 640, 360});
    ASSERT_TRUE(correctedInView);
    ASSERT_TRUE(live.draw());
    EXPECT_LE(largestDifference(*correctedInView, *live.surface()->buffer(), 60), 2);
    EXPECT_EQ(cameraFrameOf(pipeline.frameRelay().recipe()), camera);
}

// A camera whose picture the virtual camera's frame crops (4:3 into 16:9): the previews
// still show the whole picture, from the corrected picture itself.
TEST_F(FramePipelineTest, ACroppedFrameLeavesTheWholePictureToThePreviews) {
    camera = image::testing::noise(64, 48, 3);
    ASSERT_EQ(pipeline.startSending(), std::nullopt);
    loop.runUntilIdle();
    frame();
    EXPECT_EQ(pipeline.framesOut(), 1u);
    ASSERT_TRUE(pipeline.frameRelay().image());
    EXPECT_EQ(pipeline.frameRelay().image()->extent(), (image::Rect{0, 0, 64, 48}));
    ColorProcessor reference(noWorkers());
    EXPECT_EQ(pixelsOf(pipeline.frameRelay().image(), reference.ciContext()),
              pixelsOf(image::Image::fromPixelBuffer(camera), reference.ciContext()));
}

}  // namespace
}  // namespace corvane
