#pragma once
// The rules of the blocks shared by the panel and the preview window, free of any toolkit:
// the value texts, when Reset is enabled, which status the preview area shows, and the
// camera picker's options and selection.
// Lifecycle: plain functions and values; nothing is kept.
// Thread: plain functions, any thread.

#include <optional>
#include <string>
#include <vector>

#include "app/settings/color_settings.h"
#include "platform/capture/capture.h"

namespace corvane::ui {

// value × 100 rounded half away from zero, always signed: "+25", "-100", "-0".
[[nodiscard]] std::string percentText(double value);
// value rounded half away from zero, always signed: "+38", "-0".
[[nodiscard]] std::string wholeText(double value);

// False exactly when all four values are near neutral; a value that is not a number counts
// as not neutral.
[[nodiscard]] bool resetEnabled(const ColorSettings& settings);

enum class StatusOverlayKind { none, denied, empty };
[[nodiscard]] StatusOverlayKind statusOverlayKind(bool cameraAccessDenied, bool noCameras);

struct PickerOption {
    std::string text;
    std::string tag;  // the camera's unique ID; empty for "No camera found"
    friend bool operator==(const PickerOption&, const PickerOption&) = default;
};
inline constexpr const char* kNoCameraFound = "No camera found";

[[nodiscard]] std::vector<PickerOption> cameraPickerOptions(
    const std::vector<capture::DevicePtr>& cameras);
// The tag the picker shows as selected: the selected ID, or empty when there is none.
[[nodiscard]] std::string pickerSelection(const std::optional<std::string>& selectedCameraID);
// What choosing an option's tag sets as the selected camera: none for the empty tag.
[[nodiscard]] std::optional<std::string> selectionForTag(const std::string& tag);

}  // namespace corvane::ui
