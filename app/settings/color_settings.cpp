#include "app/settings/color_settings.h"

#include <cmath>

namespace corvane {
namespace {

constexpr double kLn2_5 = 0.9162907318741551;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kNeutralMired = 153.84615384615384;  // 1 000 000 / 6500
constexpr double kMiredPerWarmth = 45;

// Absent or null: nothing; a number: its value; anything else: the read fails.
struct Member {
    bool ok = true;
    std::optional<double> value;
};

Member member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_number()) {
        return {false, std::nullopt};
    }
    return {true, it->get<double>()};
}

// The value under `key`; without one, the older factor under `legacy` as its logarithm to
// the base whose natural logarithm is `lnBase` (0 when absent or not positive). None when
// either is there but not a number.
std::optional<double> amountOrLegacyFactor(const nlohmann::json& object, const char* key,
                                           const char* legacy, double lnBase) {
    const Member current = member(object, key);
    if (!current.ok) {
        return std::nullopt;
    }
    if (current.value) {
        return *current.value;
    }
    const Member factor = member(object, legacy);
    if (!factor.ok) {
        return std::nullopt;
    }
    return factor.value && *factor.value > 0 ? std::log(*factor.value) / lnBase : 0;
}

std::string text(const defaults::Data& data) {
    return {data.begin(), data.end()};
}

defaults::Data bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

}  // namespace

std::optional<nlohmann::ordered_json> toJson(const ColorSettings& s) {
    for (double v : {s.brightness, s.contrast, s.warmth, s.tint}) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["brightness"] = s.brightness;
    j["contrastAmount"] = s.contrast;
    j["warmth"] = s.warmth;
    j["tint"] = s.tint;
    return j;
}

std::optional<ColorSettings> colorSettingsFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    ColorSettings s;
    const Member warmth = member(json, "warmth");
    if (!warmth.ok) {
        return std::nullopt;
    }
    s.warmth = warmth.value.value_or(0);
    const Member tint = member(json, "tint");
    if (!tint.ok) {
        return std::nullopt;
    }
    s.tint = tint.value.value_or(0);

    const auto brightness = amountOrLegacyFactor(json, "brightness", "gamma", kLn2_5);
    const auto contrast = amountOrLegacyFactor(json, "contrastAmount", "contrast", kLn2);
    if (!brightness || !contrast) {
        return std::nullopt;
    }
    s.brightness = *brightness;
    s.contrast = *contrast;
    return s;
}

std::optional<ColorSettings> decodeColorSettings(std::string_view text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        return std::nullopt;
    }
    return colorSettingsFromJson(j);
}

namespace {

ColorSettingsByCamera decodeMapping(const std::optional<defaults::Data>& blob) {
    if (!blob) {
        return {};
    }
    const nlohmann::json j = nlohmann::json::parse(text(*blob), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return {};
    }
    ColorSettingsByCamera all;
    for (const auto& [camera, record] : j.items()) {
        auto s = colorSettingsFromJson(record);
        if (!s) {
            return {};  // one bad record spoils the mapping
        }
        all.emplace(camera, *s);
    }
    return all;
}

std::optional<defaults::Data> encodeMapping(const ColorSettingsByCamera& all) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [camera, record] : all) {
        auto encoded = toJson(record);
        if (!encoded) {
            return std::nullopt;
        }
        j[camera] = std::move(*encoded);
    }
    return bytes(j.dump());
}

}  // namespace

ColorSettingsByCamera ColorSettingsStore::loadAll() const {
    return decodeMapping(preferences_.data(kColorSettingsByCameraKey));
}

std::optional<ColorSettings> ColorSettingsStore::takeLegacy() {
    const auto blob = preferences_.data(kLegacyColorSettingsKey);
    if (!blob) {
        return std::nullopt;
    }
    auto s = decodeColorSettings(text(*blob));
    if (s) {
        preferences_.remove(kLegacyColorSettingsKey);
    }
    return s;
}

void ColorSettingsStore::saveForCamera(const ColorSettings& settings,
                                       const std::optional<std::string>& cameraID) {
    (void)save(settings, cameraID);
}

bool ColorSettingsStore::save(const ColorSettings& settings,
                              const std::optional<std::string>& cameraID) {
    if (!cameraID) {
        return false;
    }
    bool written = false;
    // One locked step, so that another copy of the program saving its camera at the same
    // moment keeps its entry.
    preferences_.updateData(kColorSettingsByCameraKey, [&](std::optional<defaults::Data> blob) {
        ColorSettingsByCamera all = decodeMapping(blob);
        all.insert_or_assign(*cameraID, settings);
        auto encoded = encodeMapping(all);
        written = encoded.has_value();
        return encoded;
    });
    return written;
}

ColorSettings ColorSettingsStore::settingsForCamera(const std::optional<std::string>& cameraID) {
    if (!cameraID) {
        return {};
    }
    const ColorSettingsByCamera all = loadAll();
    if (auto it = all.find(*cameraID); it != all.end()) {
        return it->second;
    }
    // The older record goes to this camera: its entry is written before the older key is
    // removed, so that an end in between loses neither.
    if (const auto blob = preferences_.data(kLegacyColorSettingsKey)) {
        if (auto legacy = decodeColorSettings(text(*blob))) {
            if (save(*legacy, cameraID)) {
                preferences_.remove(kLegacyColorSettingsKey);
            }
            return *legacy;
        }
    }
    return {};
}

std::string temperatureLabel(double warmth) {
    const double denominator = kNeutralMired - kMiredPerWarmth * warmth;
    if (!(denominator > 0)) {
        return "\u221e K";  // at or beyond infinite temperature; the controls stop well short
    }
    const double kelvin = 1'000'000.0 / denominator;
    const double steps = std::round(kelvin / 50);  // halves away from zero
    return std::to_string(static_cast<long long>(steps) * 50) + " K";
}

}  // namespace corvane
