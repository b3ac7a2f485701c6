#pragma once
// The panel's small preview source: while started, samples the frame relay 24 times a
// second on a main-queue timer, scales each sample down to at most maxPixelWidth pixels
// wide (never up), makes a bitmap of it on the serial queue "<bundle id>.snapshot" with a
// rendering context of its own, and publishes it back on the main thread. At most one
// bitmap is being made at a time: a tick that finds one in flight is dropped, not queued.
// stop() ends sampling and clears the frame; a render under way still publishes after it.
// The timer and the queued work hold the renderer weakly. `isa` pins the row kernels
// (benchmarks); by default the context picks the best this processor has.
// Lifecycle: made with make(); idle until start(), sampling until stop() or until it goes.
// Thread: main thread only (the bitmap is made on the snapshot queue).

#include <memory>
#include <optional>

#include "app/video/frame_relay.h"
#include "platform/base/observable.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/image/context.h"

namespace corvane {

enum class SnapshotField { frame };

// Makes a snapshot bitmap of `picture` scaled by `scale` (<= 1). The renderer applies a
// recipe's colour stages to the camera's pixels and resamples the corrected rows, so the
// snapshot is the picture corrected, then scaled, as the virtual camera's frame is; pixels
// already corrected (that frame, left in the relay while it is sent) are only scaled.
// Thread: any thread.
[[nodiscard]] std::shared_ptr<const image::Bitmap> makeSnapshotBitmap(
    image::Context& context, const image::ImagePtr& picture, double scale);

class SnapshotRenderer : public Observable<SnapshotField>,
                         public std::enable_shared_from_this<SnapshotRenderer> {
  public:
    using BitmapPtr = std::shared_ptr<const image::Bitmap>;

    static constexpr double kDefaultFps = 24;
    static constexpr double kDefaultMaxPixelWidth = 600;

    [[nodiscard]] static std::shared_ptr<SnapshotRenderer> make(
        std::shared_ptr<const FrameRelay> relay, std::shared_ptr<dispatch::Queue> mainQueue,
        dispatch::QueueFactory& queues, double fps = kDefaultFps,
        double maxPixelWidth = kDefaultMaxPixelWidth, std::optional<image::Isa> isa = std::nullopt);

    // The latest snapshot (premultiplied BGRA), or null.
    [[nodiscard]] const BitmapPtr& frame() const { return frame_; }
    void start();
    void stop();
    [[nodiscard]] bool isSampling() const { return timer_ != nullptr; }
    [[nodiscard]] bool inFlight() const { return inFlight_; }
    [[nodiscard]] double fps() const { return fps_; }

    // The timer's step: one sample, unless one is in flight or the relay has nothing.
    void sample();

    // The factor a sample of this width is scaled by: maxPixelWidth / width below 1, else 1.
    [[nodiscard]] static double scaleFor(double width, double maxPixelWidth);

    // The size in device pixels the view shows the snapshot in (0 by 0: not known). A sample
    // that would be larger than what fits in it is made at the fitted size instead, so the
    // view draws it one to one rather than scaling every snapshot down as it paints.
    void setViewSize(double width, double height);
    // The factor this renderer scales a sample of that extent by: scaleFor's, or less where
    // the view is smaller.
    [[nodiscard]] double sampleScale(double width, double height) const;

    SnapshotRenderer(std::shared_ptr<const FrameRelay> relay,
                     std::shared_ptr<dispatch::Queue> mainQueue,
                     std::shared_ptr<dispatch::Queue> queue, double fps, double maxPixelWidth,
                     std::optional<image::Isa> isa);

  private:
    void publish(BitmapPtr bitmap);

    BitmapPtr frame_;
    const std::shared_ptr<const FrameRelay> relay_;
    const double fps_;
    const double maxPixelWidth_;
    const std::shared_ptr<image::Context> ciContext_;
    const std::shared_ptr<dispatch::Queue> mainQueue_;
    const std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::TimerSource> timer_;
    bool inFlight_ = false;
    double viewWidth_ = 0;
    double viewHeight_ = 0;
};

}  // namespace corvane
