#include "app/ui/blocks/block_rules.h"

#include <cmath>
#include <cstdio>

namespace corvane::ui {

namespace {

// std::round rounds halves away from zero and keeps the sign of a value that rounds to
// zero, so "%+.0f" prints -0 for it.
std::string signedWhole(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.0f", std::round(v));
    return text;
}

bool nearZero(double v, double limit) {
    return std::abs(v) < limit;
}

}  // namespace

std::string percentText(double value) {
    return signedWhole(value * 100);
}

std::string wholeText(double value) {
    return signedWhole(value);
}

bool resetEnabled(const ColorSettings& s) {
    // NaN compares false, so it counts as not neutral.
    const bool neutral = nearZero(s.brightness, 0.005) && nearZero(s.contrast, 0.005) &&
                         nearZero(s.warmth, 0.005) && nearZero(s.tint, 0.5);
    return !neutral;
}

StatusOverlayKind statusOverlayKind(bool cameraAccessDenied, bool noCameras) {
    if (cameraAccessDenied) {
        return StatusOverlayKind::denied;
    }
    if (noCameras) {
        return StatusOverlayKind::empty;
    }
    return StatusOverlayKind::none;
}

std::vector<PickerOption> cameraPickerOptions(const std::vector<capture::DevicePtr>& cameras) {
    std::vector<PickerOption> options;
    if (cameras.empty()) {
        options.push_back({kNoCameraFound, ""});
    }
    for (const auto& camera : cameras) {
        options.push_back({camera->localizedName(), camera->uniqueID()});
    }
    return options;
}

std::string pickerSelection(const std::optional<std::string>& selectedCameraID) {
    return selectedCameraID.value_or(std::string());
}

std::optional<std::string> selectionForTag(const std::string& tag) {
    if (tag.empty()) {
        return std::nullopt;
    }
    return tag;
}

}  // namespace corvane::ui
