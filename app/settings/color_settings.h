#pragma once
// The four colour adjustments of one camera, their JSON form (including the older form
// with "gamma" and "contrast"), the per-camera store on the application's preferences,
// the lock-protected box through which the capture thread reads the current values, and
// the label of a warmth value.
// Lifecycle: a store works on preferences that outlive it; a box lives as long as its owner.
// Thread: ColorSettings is a plain value (any thread). ColorSettingsStore: main thread
// only. SettingsBox: any thread (written by the main thread, read per frame).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/thread_annotations.h"
#include "platform/defaults/preferences.h"

namespace corvane {

struct ColorSettings {
    double brightness = 0;  // gamma factor 2.5^brightness
    double contrast = 0;    // contrast multiplier 2^contrast; JSON "contrastAmount"
    double warmth = 0;      // 0 is a neutral of 6500 K
    double tint = 0;

    friend bool operator==(const ColorSettings&, const ColorSettings&) = default;
};

inline constexpr std::string_view kColorSettingsByCameraKey = "ColorSettingsByCamera";
inline constexpr std::string_view kLegacyColorSettingsKey = "ColorSettings";

// Exactly "brightness", "contrastAmount", "warmth", "tint", in that order. Null when a value
// is not finite (JSON has no form for it).
[[nodiscard]] std::optional<nlohmann::ordered_json> toJson(const ColorSettings& settings);
// Null members count as absent; a member of the six keys that is not a number fails the
// read. Other members are ignored.
[[nodiscard]] std::optional<ColorSettings> colorSettingsFromJson(const nlohmann::json& json);
[[nodiscard]] std::optional<ColorSettings> decodeColorSettings(std::string_view text);

using ColorSettingsByCamera = std::map<std::string, ColorSettings>;

class ColorSettingsStore {
  public:
    explicit ColorSettingsStore(defaults::Preferences& preferences) : preferences_(preferences) {}

    // The stored mapping; empty when absent or when any part of it does not decode.
    [[nodiscard]] ColorSettingsByCamera loadAll() const;
    // The older single record: removed from the preferences once it has been read.
    [[nodiscard]] std::optional<ColorSettings> takeLegacy();
    // Re-reads the whole mapping, sets this camera's entry and writes the whole mapping.
    // Nothing happens without a camera, and nothing is written when encoding fails.
    void saveForCamera(const ColorSettings& settings, const std::optional<std::string>& cameraID);
    // The camera's entry, else the older record (handed to this camera: stored as its entry,
    // then removed), else neutral.
    [[nodiscard]] ColorSettings settingsForCamera(const std::optional<std::string>& cameraID);

  private:
    // saveForCamera; true when the entry was written.
    bool save(const ColorSettings& settings, const std::optional<std::string>& cameraID);

    defaults::Preferences& preferences_;
};

class SettingsBox {
  public:
    [[nodiscard]] ColorSettings read() const {
        LockGuard guard(lock_);
        return value_;
    }
    void write(const ColorSettings& value) {
        LockGuard guard(lock_);
        value_ = value;
    }

  private:
    mutable Mutex lock_;
    ColorSettings value_ GUARDED_BY(lock_);
};

// "6500 K" for warmth 0: the white-balance neutral's temperature rounded to 50 K.
[[nodiscard]] std::string temperatureLabel(double warmth);

}  // namespace corvane
