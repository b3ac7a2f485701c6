#pragma once
// The colour correction of one camera image (white balance, gamma, contrast, each left out
// at its neutral value) and the rendering context that the previews and the virtual
// camera render with.
// Lifecycle: one instance, made by the frame pipeline and kept for the run.
// Thread: process() on the video queue only (the filters are reused per call);
// ciContext() from any thread (the context renders concurrently); fillToSize anywhere.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/settings/color_settings.h"
#include "platform/image/context.h"
#include "platform/image/filter.h"
#include "platform/image/image.h"

namespace corvane {

using image::ImagePtr;

// Asks for the system's default GPU device; null when there is none.
using DeviceProvider = std::function<std::shared_ptr<const image::Device>()>;
// The platform's query. This build renders on the CPU and has no device to offer.
[[nodiscard]] std::shared_ptr<const image::Device> systemDefaultDevice();

inline constexpr std::chrono::nanoseconds kDefaultWorkerBudget{16'666'667};

struct ColorProcessorOptions {
    DeviceProvider deviceProvider = systemDefaultDevice;
    // Helpers for large renders, besides the rendering thread.
    int workerThreads = 3;
    // The helpers join a render only when one thread would take longer than this: half of
    // a frame's 33.3 ms at 30 fps. A background utility keeps its CPU per frame low while
    // one thread keeps the frame rate with room to spare; large inputs and slow machines
    // get the helpers. None: every large render uses them.
    std::optional<std::chrono::nanoseconds> workerBudget = kDefaultWorkerBudget;
    // The row kernels' instruction set; by default the best this processor has.
    std::optional<image::Isa> isa = std::nullopt;
};

class ColorProcessor {
  public:
    ColorProcessor() : ColorProcessor(ColorProcessorOptions{}) {}
    explicit ColorProcessor(ColorProcessorOptions options);

    // A new image with the input's extent; the input itself when it is null.
    [[nodiscard]] ImagePtr process(const ImagePtr& image, const ColorSettings& settings);

    [[nodiscard]] image::Context& ciContext() const { return *ciContext_; }
    [[nodiscard]] const std::shared_ptr<image::Context>& sharedContext() const {
        return ciContext_;
    }

    // The three reused filters, as the last process() left them.
    [[nodiscard]] const image::Filter& wbFilter() const { return *wbFilter_; }
    [[nodiscard]] const image::Filter& gammaFilter() const { return *gammaFilter_; }
    [[nodiscard]] const image::Filter& contrastFilter() const { return *contrastFilter_; }

  private:
    std::shared_ptr<image::Context> ciContext_;
    std::unique_ptr<image::Filter> wbFilter_;
    std::unique_ptr<image::Filter> gammaFilter_;
    std::unique_ptr<image::Filter> contrastFilter_;
};

// The colour stages that process() applies for `settings`, innermost first, each left out
// at its neutral value as there: its arithmetic, for those who reason about a correction
// without rendering one. Thread: any thread (pure).
[[nodiscard]] std::vector<image::ColorStage> colorStages(const ColorSettings& settings);
// The white-balance stage for warmth and tint, also where process() would leave it out as
// neutral (a solver needs the arithmetic without that step). Thread: any thread (pure).
[[nodiscard]] image::WhiteBalanceStage whiteBalanceStage(double warmth, double tint);

// Scales the image to cover (0, 0, width, height), centred, over black, cropped to the
// frame; an image with an empty extent comes back unchanged.
[[nodiscard]] ImagePtr fillToSize(const ImagePtr& image, double width, double height);

// The reverse of fillToSize for a frame it made from a picture with extent `picture`: the
// frame's pixels placed back over the picture's extent, so that whoever shows the picture
// can show the frame instead. None when the fill cut a pixel or more off the picture (its
// aspect differs from the frame's), as the frame then lacks part of it.
[[nodiscard]] ImagePtr unfill(const ImagePtr& frame, image::Rect picture);

}  // namespace corvane
