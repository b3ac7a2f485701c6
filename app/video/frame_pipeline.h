#pragma once
// The road of one camera frame through the host: the colour correction with the current
// settings; while the sink runs, the image covered to the virtual camera's size, rendered
// into one of the sink's buffers and sent; and for the previews in the relay, that frame
// placed back over the picture (what the call shows, already corrected), or the corrected
// image when no frame was drawn or the cover cut part of the picture off. A frame that
// cannot go on is dropped, never queued.
// The pipeline runs whatever it is given; the application model decides: it hands in the
// settings, starts and stops the sending, and empties the relay when capture ends.
// Lifecycle: made once by the application model, which owns it for the run.
// Thread: handleFrame on the video queue only; setSettings, clearPicture and newPicture from
// any thread (the model calls them on the main thread); startSending and stopSending on the main
// thread; isSending, the counters, frameRelay and processor from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/settings/color_settings.h"
#include "app/video/color_processor.h"
#include "app/video/frame_relay.h"
#include "app/virtual_camera/virtual_camera_sink.h"
#include "platform/media/pixel_buffer.h"

namespace corvane {

class FramePipeline {
  public:
    FramePipeline(ColorProcessorOptions processorOptions, std::unique_ptr<VirtualCameraSink> sink);
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The settings the following frames are corrected with.
    void setSettings(const ColorSettings& settings) { settings_.write(settings); }
    // Empties the relay, so that the previews show no picture until the next frame.
    void clearPicture() { relay_.setImage(nullptr); }
    // From now on the relay's picture counts as another camera's (the selection changed):
    // the next frame is reported as a first picture, with the number returned here.
    std::uint64_t newPicture() {
        return pictureRequest_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }

    // Starts sending frames to the virtual camera; none on success (and when already sending).
    [[nodiscard]] std::optional<StartError> startSending() { return sink_->start(); }
    void stopSending() { sink_->stop(); }
    // Whether frames reach the virtual camera now (false while a lost link is being restored).
    [[nodiscard]] bool isSending() const { return sink_->isRunning(); }

    // One captured frame. When it is the first picture since the relay was empty or since
    // the last newPicture(), the number newPicture() last gave (0 before any), for the
    // model to tell the views on the main thread that there is a picture; none otherwise.
    std::optional<std::uint64_t> handleFrame(
        const std::shared_ptr<media::PixelBuffer>& pixelBuffer);

    // Frames handled, and frames the virtual camera took.
    [[nodiscard]] std::uint64_t framesIn() const {
        return framesIn_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t framesOut() const {
        return framesOut_.load(std::memory_order_relaxed);
    }

    // Read by the views.
    [[nodiscard]] FrameRelay& frameRelay() { return relay_; }
    [[nodiscard]] ColorProcessor& processor() { return processor_; }

  private:
    // Draws `out` into a virtual camera frame and sends it; the frame placed back over the
    // picture, for the previews to show what the call shows, or null when none was sent
    // (not sending, no buffer, a draw that failed, a fill that crops).
    image::ImagePtr sendToVirtualCamera(const image::ImagePtr& out);

    SettingsBox settings_;
    FrameRelay relay_;
    ColorProcessor processor_;
    const std::unique_ptr<VirtualCameraSink> sink_;
    std::atomic<std::uint64_t> framesIn_{0};
    std::atomic<std::uint64_t> framesOut_{0};
    std::atomic<std::uint64_t> pictureRequest_{0};
    std::uint64_t pictureReported_ = 0;  // video queue only
};

}  // namespace corvane
