#include "app/video/color_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace corvane {
namespace {

constexpr double kNeutralMired = 153.84615384615384;  // 1 000 000 / 6500
constexpr double kMiredPerWarmth = 45;
constexpr double kTargetTemperature = 6500;
constexpr double kGammaBase = 2.5;
constexpr double kWarmthThreshold = 0.005;
constexpr double kTintThreshold = 0.5;  // tint's scale is about a hundred times coarser
constexpr double kThreshold = 0.005;

std::unique_ptr<image::Filter> makeFilter(std::string_view name) {
    auto f = image::Filter::withName(name);
    // Built in; there is no fallback.
    if (!f) {
        std::abort();
    }
    return f;
}

// The keys are fixed and well typed; a refusal would be a programming error.
void set(image::Filter& filter, std::string_view key, image::FilterValue value) {
    if (filter.setValue(key, std::move(value)) != image::SetValueResult::ok) {
        std::abort();
    }
}

// What process() gives its filters; an empty member is a stage left out at its neutral value.
struct FilterInputs {
    std::optional<image::Vector2> neutral;  // the target is always (6500, 0)
    std::optional<double> power;
    std::optional<double> contrast;
};

image::Vector2 neutralFor(double warmth, double tint) {
    return {1'000'000.0 / (kNeutralMired - kMiredPerWarmth * warmth), tint};
}

FilterInputs filterInputs(const ColorSettings& settings) {
    FilterInputs in;
    if (!(std::fabs(settings.warmth) < kWarmthThreshold &&
          std::fabs(settings.tint) < kTintThreshold)) {
        in.neutral = neutralFor(settings.warmth, settings.tint);
    }
    if (!(std::fabs(settings.brightness) < kThreshold)) {
        in.power = 1.0 / std::pow(kGammaBase, settings.brightness);
    }
    if (!(std::fabs(settings.contrast) < kThreshold)) {
        in.contrast = std::exp2(settings.contrast);
    }
    return in;
}

// The filters in their fixed order on `input`; the input itself when every stage is left out.
ImagePtr runFilters(const ImagePtr& input, const FilterInputs& in, image::Filter& wb,
                    image::Filter& gamma, image::Filter& controls) {
    ImagePtr c = input;
    if (in.neutral) {
        set(wb, image::kInputImageKey, input);
        set(wb, image::kInputNeutralKey, *in.neutral);
        set(wb, image::kInputTargetNeutralKey, image::Vector2{kTargetTemperature, 0});
        if (ImagePtr out = wb.outputImage()) {
            c = std::move(out);
        }
    }
    if (in.power) {
        set(gamma, image::kInputImageKey, c);
        set(gamma, image::kInputPowerKey, *in.power);
        if (ImagePtr out = gamma.outputImage()) {
            c = std::move(out);
        }
    }
    if (in.contrast) {
        set(controls, image::kInputImageKey, c);
        set(controls, image::kInputContrastKey, *in.contrast);
        set(controls, image::kInputBrightnessKey, 0.0);
        set(controls, image::kInputSaturationKey, 1.0);
        if (ImagePtr out = controls.outputImage()) {
            c = std::move(out);
        }
    }
    return c;
}

// The stages that filters of their own make of `in`, innermost first: what process() would
// apply, without a picture or the processor's reused filters.
std::vector<image::ColorStage> stagesOf(const FilterInputs& in) {
    const auto wb = makeFilter(image::kTemperatureAndTintFilter);
    const auto gamma = makeFilter(image::kGammaAdjustFilter);
    const auto controls = makeFilter(image::kColorControlsFilter);
    const ImagePtr plain = image::Image::constantColor(image::Color::black());
    std::vector<image::ColorStage> stages;
    for (ImagePtr c = runFilters(plain, in, *wb, *gamma, *controls); c != plain;) {
        const auto& f = std::get<image::Image::Filtered>(c->node());
        stages.insert(stages.begin(), f.stage);
        c = f.input;
    }
    return stages;
}

}  // namespace

std::shared_ptr<const image::Device> systemDefaultDevice() {
    return nullptr;
}

ColorProcessor::ColorProcessor(ColorProcessorOptions options)
    : wbFilter_(makeFilter(image::kTemperatureAndTintFilter)),
      gammaFilter_(makeFilter(image::kGammaAdjustFilter)),
      contrastFilter_(makeFilter(image::kColorControlsFilter)) {
    std::shared_ptr<const image::Device> device =
        options.deviceProvider ? options.deviceProvider() : nullptr;
    image::ContextOptions contextOptions;
    contextOptions.cacheIntermediates = false;
    contextOptions.workerThreads = std::max(options.workerThreads, 0);
    contextOptions.isa = options.isa;
    contextOptions.workerBudget = options.workerBudget;
    if (device) {
        contextOptions.name = "Ostrel";
        ciContext_ = image::Context::withDevice(std::move(device), contextOptions);
    } else {
        ciContext_ = image::Context::withOptions(contextOptions);
    }
}

ImagePtr ColorProcessor::process(const ImagePtr& input, const ColorSettings& settings) {
    if (!input) {
        return input;
    }
    return runFilters(input, filterInputs(settings), *wbFilter_, *gammaFilter_, *contrastFilter_)
        ->cropped(input->extent());
}

image::WhiteBalanceStage whiteBalanceStage(double warmth, double tint) {
    FilterInputs inputs;
    inputs.neutral = neutralFor(warmth, tint);
    const std::vector<image::ColorStage> stages = stagesOf(inputs);
    return std::get<image::WhiteBalanceStage>(stages.front());
}

std::vector<image::ColorStage> colorStages(const ColorSettings& settings) {
    return stagesOf(filterInputs(settings));
}

ImagePtr fillToSize(const ImagePtr& image, double width, double height) {
    if (!image) {
        return image;
    }
    const image::Rect e = image->extent();
    if (!(e.width > 0) || !(e.height > 0)) {
        return image;
    }
    const double s = std::max(width / e.width, height / e.height);
    const ImagePtr scaled = image->transformed(image::Affine::scale(s, s));
    const image::Rect e2 = scaled->extent();
    const ImagePtr centred = scaled->transformed(image::Affine::translation(
        (width - e2.width) * 0.5 - e2.x, (height - e2.height) * 0.5 - e2.y));
    const image::Rect frame{0, 0, width, height};
    const ImagePtr background = image::Image::constantColor(image::Color::black())->cropped(frame);
    return centred->compositedOver(background)->cropped(frame);
}

ImagePtr unfill(const ImagePtr& frame, image::Rect picture) {
    if (!frame || !(picture.width > 0) || !(picture.height > 0)) {
        return nullptr;
    }
    const image::Rect f = frame->extent();
    if (!(f.width > 0) || !(f.height > 0) || f.isInfinite()) {
        return nullptr;
    }
    // fillToSize's scale and centring, undone.
    const double s = std::max(f.width / picture.width, f.height / picture.height);
    const double tx = f.x + (f.width - s * picture.width) * 0.5 - s * picture.x;
    const double ty = f.y + (f.height - s * picture.height) * 0.5 - s * picture.y;
    const image::Rect shown{(f.x - tx) / s, (f.y - ty) / s, f.width / s, f.height / s};
    if (shown.width <= picture.width - 1 || shown.height <= picture.height - 1) {
        return nullptr;
    }
    return frame->transformed(image::Affine::translation(-tx, -ty))
        ->transformed(image::Affine::scale(1 / s, 1 / s))
        ->cropped(picture.intersection(shown));
}

}  // namespace corvane
