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
    // The previews show what the call shows, and scale it instead of correcting the picture
    // a second time; the recipe stays beside it for what reads the camera's frame.
    const image::ImagePtr sent = sendToVirtualCamera(out);
    // The relay orders its writes, so every empty-to-picture change is seen here once; a
    // request read before a newer one is answered by the next frame.
    const bool wasEmpty = relay_.setImage(sent ? sent : out, out);
    const std::uint64_t request = pictureRequest_.load(std::memory_order_acquire);
    std::optional<std::uint64_t> firstPicture;
    if (wasEmpty || request != pictureReported_) {
        pictureReported_ = request;
        firstPicture = request;
    }
    return firstPicture;
}

image::ImagePtr FramePipeline::sendToVirtualCamera(const image::ImagePtr& out) {
    std::shared_ptr<media::PixelBuffer> pb =
        sink_->isRunning() ? sink_->makePixelBuffer() : nullptr;
    if (!pb) {
        return nullptr;
    }
    const image::ImagePtr filled =
        fillToSize(out, cmio::kVirtualCameraWidth, cmio::kVirtualCameraHeight);
    const image::Rect bounds{0, 0, static_cast<double>(pb->width()),
                             static_cast<double>(pb->height())};
    if (processor_.ciContext().render(filled, *pb, bounds, image::ColorSpace::sRGB) !=
        image::RenderResult::ok) {
        return nullptr;  // a frame that could not be drawn is dropped, never sent half-made
    }
    // The buffer is never drawn into again while the relay holds it: the pool hands out
    // only buffers nobody holds.
    const image::ImagePtr sent = unfill(image::Image::fromPixelBuffer(pb), out->extent());
    if (sink_->send(pb)) {
        framesOut_.fetch_add(1, std::memory_order_relaxed);  // only what the camera took
    }
    return sent;
}

}  // namespace corvane
