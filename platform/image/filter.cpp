#include "platform/image/filter.h"

namespace corvane::image {

Filter::Filter(std::string name, std::map<std::string, FilterValue, std::less<>> inputs)
    : name_(std::move(name)), inputs_(std::move(inputs)) {}

std::unique_ptr<Filter> Filter::withName(std::string_view name) {
    std::map<std::string, FilterValue, std::less<>> inputs;
    inputs.emplace(kInputImageKey, ImagePtr{});
    // The defaults leave a picture unchanged.
    if (name == kTemperatureAndTintFilter) {
        inputs.emplace(kInputNeutralKey, Vector2{6500, 0});
        inputs.emplace(kInputTargetNeutralKey, Vector2{6500, 0});
    } else if (name == kGammaAdjustFilter) {
        inputs.emplace(kInputPowerKey, 1.0);
    } else if (name == kColorControlsFilter) {
        inputs.emplace(kInputSaturationKey, 1.0);
        inputs.emplace(kInputBrightnessKey, 0.0);
        inputs.emplace(kInputContrastKey, 1.0);
    } else {
        return nullptr;
    }
    return std::unique_ptr<Filter>(new Filter(std::string(name), std::move(inputs)));
}

SetValueResult Filter::setValue(std::string_view key, FilterValue value) {
    auto it = inputs_.find(key);
    if (it == inputs_.end()) {
        return SetValueResult::unknownKey;
    }
    // An empty value clears an image input; other inputs keep their type.
    const bool clearsImage = key == kInputImageKey && std::holds_alternative<std::monostate>(value);
    if (!clearsImage && value.index() != it->second.index()) {
        return SetValueResult::wrongType;
    }
    it->second = clearsImage ? FilterValue{ImagePtr{}} : std::move(value);
    return SetValueResult::ok;
}

FilterValue Filter::value(std::string_view key) const {
    auto it = inputs_.find(key);
    return it == inputs_.end() ? FilterValue{} : it->second;
}

ImagePtr Filter::outputImage() const {
    const FilterValue inputValue = value(kInputImageKey);
    const auto* input = std::get_if<ImagePtr>(&inputValue);
    if (input == nullptr || !*input) {
        return nullptr;
    }
    auto number = [&](std::string_view key) { return std::get<double>(value(key)); };
    if (name_ == kTemperatureAndTintFilter) {
        const auto n = std::get<Vector2>(value(kInputNeutralKey));
        const auto t = std::get<Vector2>(value(kInputTargetNeutralKey));
        return Image::filtered(*input, WhiteBalanceStage{whiteBalanceMatrix(n.x, n.y, t.x, t.y)});
    }
    if (name_ == kGammaAdjustFilter) {
        return Image::filtered(*input, GammaStage{number(kInputPowerKey)});
    }
    return Image::filtered(
        *input, ColorControlsStage{number(kInputSaturationKey), number(kInputBrightnessKey),
                                   number(kInputContrastKey)});
}

}  // namespace corvane::image
