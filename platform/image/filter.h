#pragma once
// Reusable colour filters by name, in the platform's style: set inputs by key, read the
// output image. A filter keeps its inputs between calls.
// Thread: one thread at a time per filter object (the images it yields are any-thread).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/image/image.h"

namespace corvane::image {

inline constexpr std::string_view kTemperatureAndTintFilter = "CITemperatureAndTint";
inline constexpr std::string_view kGammaAdjustFilter = "CIGammaAdjust";
inline constexpr std::string_view kColorControlsFilter = "CIColorControls";

inline constexpr std::string_view kInputImageKey = "inputImage";
inline constexpr std::string_view kInputNeutralKey = "inputNeutral";
inline constexpr std::string_view kInputTargetNeutralKey = "inputTargetNeutral";
inline constexpr std::string_view kInputPowerKey = "inputPower";
inline constexpr std::string_view kInputContrastKey = "inputContrast";
inline constexpr std::string_view kInputBrightnessKey = "inputBrightness";
inline constexpr std::string_view kInputSaturationKey = "inputSaturation";

// A two-element vector; for the white balance (temperature in kelvin, tint).
struct Vector2 {
    double x = 0;
    double y = 0;
    friend bool operator==(const Vector2&, const Vector2&) = default;
};

using FilterValue = std::variant<std::monostate, ImagePtr, double, Vector2>;

enum class SetValueResult { ok, unknownKey, wrongType };

class Filter {
  public:
    // Null for a name that is not one of the three above.
    [[nodiscard]] static std::unique_ptr<Filter> withName(std::string_view name);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] SetValueResult setValue(std::string_view key, FilterValue value);
    // The current input under `key` (the default until set); monostate for an unknown key.
    [[nodiscard]] FilterValue value(std::string_view key) const;
    // The filtered image, or null when no input image is set.
    [[nodiscard]] ImagePtr outputImage() const;

  private:
    Filter(std::string name, std::map<std::string, FilterValue, std::less<>> inputs);

    std::string name_;
    std::map<std::string, FilterValue, std::less<>> inputs_;
};

}  // namespace corvane::image
