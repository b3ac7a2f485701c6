#pragma once
// The host program's command line. Every option acts through the model as the user's own
// action would, so its effects are saved as the user's would be.
// Thread: pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

enum class CameraBackendChoice { automatic, v4l2, synthetic };

struct HostOptions {
    bool headless = false;
    bool help = false;
    bool installExtension = false;
    bool syntheticStill = false;
    bool autoAdjust = false;  // "--auto": set the sliders from the camera's picture
    CameraBackendChoice backend = CameraBackendChoice::automatic;
    std::optional<std::string> camera;
    std::optional<bool> virtualCamera;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<double> warmth;
    std::optional<double> tint;
    // The names of the options given ("--warmth"), in the order given.
    std::vector<std::string> given;

    [[nodiscard]] bool has(std::string_view name) const;
};

struct OptionsError {
    std::string message;
};

// Parses argv[1...]; an unknown option or a bad value gives an error for the user.
[[nodiscard]] std::variant<HostOptions, OptionsError> parseHostOptions(
    const std::vector<std::string>& args);

[[nodiscard]] std::string hostUsage();

}  // namespace corvane
