#include "app/video/frame_pipeline.h"

#include <utility>

#include "platform/cmio/contract.h"
#include "platform/image/image.h"

namespace corvane {

FramePipeline::FramePipeline(ColorProcessorOptions processorOptions,
                             std::unique_ptr<VirtualCameraSink> sink)
    : processor_(std::move(processorOptions)), sink_(std::move(sink)) {}

std::optional<std::uint64_t> FramePipeline::handleFrame(
    const std::shared_ptr<media::PixelBuffer>& pixelBuffer) {
    framesIn_.fetch_add(1, std::memory_order_relaxed);
    const ColorSettings record = settings_.read();
    const image::ImagePtr out =
        processor_.process(image::Image::fromPixelBuffer(pixelBuffer), record);
    // The relay orders its writes, so every empty-to-picture change is seen here once; a
    // request read before a newer one is answered by the next frame.
    const bool wasEmpty = relay_.setImage(out);
    const std::uint64_t request = pictureRequest_.load(std::memory_order_acquire);
    std::optional<std::uint64_t> firstPicture;
    if (wasEmpty || request != pictureReported_) {
        pictureReported_ = request;
        firstPicture = request;
    }
    if (!sink_->isRunning()) {
        return firstPicture;
    }
    std::shared_ptr<media::PixelBuffer> pb = sink_->makePixelBuffer();
    if (!pb) {
        return firstPicture;
    }
    const image::ImagePtr filled =
        fillToSize(out, cmio::kVirtualCameraWidth, cmio::kVirtualCameraHeight);
    const image::Rect bounds{0, 0, static_cast<double>(pb->width()),
                             static_cast<double>(pb->height())};
    if (processor_.ciContext().render(filled, *pb, bounds, image::ColorSpace::sRGB) !=
        image::RenderResult::ok) {
        return firstPicture;  // a frame that could not be drawn is dropped, never sent half-made
    }
    if (sink_->send(pb)) {
        framesOut_.fetch_add(1, std::memory_order_relaxed);  // only what the camera took
    }
    return firstPicture;
}

}  // namespace corvane
