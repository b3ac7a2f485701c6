#include "app/video/color_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
    const image::Rect extent = input->extent();
    ImagePtr c = input;

    if (!(std::fabs(settings.warmth) < kWarmthThreshold &&
          std::fabs(settings.tint) < kTintThreshold)) {
        const double temperature =
            1'000'000.0 / (kNeutralMired - kMiredPerWarmth * settings.warmth);
        set(*wbFilter_, image::kInputImageKey, input);
        set(*wbFilter_, image::kInputNeutralKey, image::Vector2{temperature, settings.tint});
        set(*wbFilter_, image::kInputTargetNeutralKey, image::Vector2{kTargetTemperature, 0});
        if (ImagePtr out = wbFilter_->outputImage()) {
            c = std::move(out);
        }
    }
    if (!(std::fabs(settings.brightness) < kThreshold)) {
        set(*gammaFilter_, image::kInputImageKey, c);
        set(*gammaFilter_, image::kInputPowerKey, 1.0 / std::pow(kGammaBase, settings.brightness));
        if (ImagePtr out = gammaFilter_->outputImage()) {
            c = std::move(out);
        }
    }
    if (!(std::fabs(settings.contrast) < kThreshold)) {
        set(*contrastFilter_, image::kInputImageKey, c);
        set(*contrastFilter_, image::kInputContrastKey, std::exp2(settings.contrast));
        set(*contrastFilter_, image::kInputBrightnessKey, 0.0);
        set(*contrastFilter_, image::kInputSaturationKey, 1.0);
        if (ImagePtr out = contrastFilter_->outputImage()) {
            c = std::move(out);
        }
    }
    return c->cropped(extent);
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

}  // namespace corvane
