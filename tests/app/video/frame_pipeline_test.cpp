// The frame pipeline on its own, sending to the real extension on the in-process camera
// system, watched by a viewer of the virtual camera.
#include "app/video/frame_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
    auto buffer = media::PixelBuffer::create(static_cast<int>(extent.width),
                                             static_cast<int>(extent.height));
    EXPECT_EQ(context.render(image, *buffer, extent, image::ColorSpace::sRGB),
              image::RenderResult::ok);
    media::ScopedPixelLock lock(*buffer, media::LockFlags::readOnly);
    return {lock.base(), lock.base() + buffer->dataSize()};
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
    FramePipeline pipeline{
        noWorkers(), std::make_unique<VirtualCameraSink>(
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

}  // namespace
}  // namespace corvane
