#include "app/video/snapshot_renderer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/base/bundle_identifier.h"
#include "platform/image/image.h"

namespace corvane {

std::shared_ptr<SnapshotRenderer> SnapshotRenderer::make(std::shared_ptr<const FrameRelay> relay,
                                                         std::shared_ptr<dispatch::Queue> mainQueue,
                                                         dispatch::QueueFactory& queues, double fps,
                                                         double maxPixelWidth,
                                                         std::optional<image::Isa> isa) {
    auto queue =
        queues.makeSerialQueue(queueLabel("snapshot"), dispatch::QualityOfService::userInitiated);
    return std::make_shared<SnapshotRenderer>(std::move(relay), std::move(mainQueue),
                                              std::move(queue), fps, maxPixelWidth, isa);
}

namespace {

std::shared_ptr<image::Context> makeSnapshotContext(std::optional<image::Isa> isa) {
    image::ContextOptions options;
    options.isa = isa;
    options.cacheIntermediates = false;
    options.name = "OstrelSnapshot";
    return image::Context::withOptions(options);
}

}  // namespace

SnapshotRenderer::SnapshotRenderer(std::shared_ptr<const FrameRelay> relay,
                                   std::shared_ptr<dispatch::Queue> mainQueue,
                                   std::shared_ptr<dispatch::Queue> queue, double fps,
                                   double maxPixelWidth, std::optional<image::Isa> isa)
    : relay_(std::move(relay)),
      fps_(fps),
      maxPixelWidth_(maxPixelWidth),
      ciContext_(makeSnapshotContext(isa)),
      mainQueue_(std::move(mainQueue)),
      queue_(std::move(queue)) {}

std::shared_ptr<const image::Bitmap> makeSnapshotBitmap(image::Context& context,
                                                        const image::ImagePtr& picture,
                                                        double scale) {
    if (!picture) {
        return nullptr;
    }
    const image::ImagePtr scaled =
        scale < 1 ? picture->transformed(image::Affine::scale(scale, scale)) : picture;
    return context.createBitmap(scaled, scaled->extent());
}

double SnapshotRenderer::scaleFor(double width, double maxPixelWidth) {
    const double s = maxPixelWidth / width;
    return s < 1 ? s : 1;
}

void SnapshotRenderer::setViewSize(double width, double height) {
    viewWidth_ = width > 0 && height > 0 ? width : 0;
    viewHeight_ = width > 0 && height > 0 ? height : 0;
}

double SnapshotRenderer::sampleScale(double width, double height) const {
    const double s = scaleFor(width, maxPixelWidth_);
    if (!(viewWidth_ > 0) || !(width > 0) || !(height > 0)) {
        return s;
    }
    return std::min(s, std::min(viewWidth_ / width, viewHeight_ / height));
}

void SnapshotRenderer::start() {
    if (timer_) {
        return;
    }
    const auto interval =
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(1.0 / fps_));
    dispatch::TimerSpec spec;
    spec.firstDeadline = dispatch::deadlineAfter(mainQueue_->clock().now(), interval);
    spec.interval = interval;
    std::weak_ptr<SnapshotRenderer> weak = weak_from_this();
    timer_ = dispatch::TimerSource::make(mainQueue_, spec, [weak] {
        if (auto self = weak.lock()) {
            self->sample();
        }
    });
    timer_->resume();
}

void SnapshotRenderer::stop() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (frame_) {
        frame_.reset();
        notify(SnapshotField::frame);
    }
}

void SnapshotRenderer::sample() {
    if (inFlight_) {
        return;
    }
    auto picture = relay_->image();
    if (!picture) {
        return;
    }
    if (!(picture->extent().width > 0)) {
        return;
    }
    inFlight_ = true;
    const double s = sampleScale(picture->extent().width, picture->extent().height);
    std::weak_ptr<SnapshotRenderer> weak = weak_from_this();
    // The job holds the context and the main queue itself, so it never touches the
    // renderer off the main thread.
    queue_->async([weak, picture, s, context = ciContext_, mainQueue = mainQueue_] {
        if (weak.expired()) {
            return;
        }
        BitmapPtr bitmap = makeSnapshotBitmap(*context, picture, s);
        mainQueue->async([weak, bitmap = std::move(bitmap)]() mutable {
            if (auto self = weak.lock()) {
                self->publish(std::move(bitmap));
            }
        });
    });
}

void SnapshotRenderer::publish(BitmapPtr bitmap) {
    inFlight_ = false;
    if (bitmap) {
        frame_ = std::move(bitmap);
        notify(SnapshotField::frame);
    }
}

}  // namespace corvane
