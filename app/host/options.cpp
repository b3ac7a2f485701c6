#include "app/host/options.h"

#include <charconv>
#include <cmath>

namespace corvane {
namespace {

std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool HostOptions::has(std::string_view name) const {
    for (const std::string& g : given) {
        if (g == name) {
            return true;
        }
    }
    return false;
}

std::string hostUsage() {
    return "Usage: ostrel [options]\n"
           "  --headless                      run without a window (default without a display)\n"
           "  --camera-backend=auto|v4l2|synthetic\n"
           "                                  cameras to use (auto: the V4L2 cameras, and the\n"
           "                                  synthetic one while none is connected)\n"
           "  --camera=ID                     select the camera with this unique ID\n"
           "  --virtual-camera=on|off         turn the virtual camera on or off\n"
           "  --brightness=X --contrast=X --warmth=X\n"
           "                                  the selected camera's colour settings, -1 to 1\n"
           "  --tint=X                        its tint, -100 to 100\n"
           "  --auto                          set the brightness and colour from the camera's\n"
           "                                  picture (after the settings given)\n"
           "  --synthetic-still               the synthetic camera shows one unchanging frame\n"
           "  --install-extension             install the camera extension (2 s after start)\n"
           "  --help                          this text\n"
           "While Corvane runs, starting ostrel again carries out the options in the running\n"
           "one (without options it opens the preview window).\n";
}

std::variant<HostOptions, OptionsError> parseHostOptions(const std::vector<std::string>& args) {
    HostOptions options;
    for (const std::string& arg : args) {
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::optional<std::string> value =
            eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
        const auto needValue = [&]() -> std::optional<OptionsError> {
            if (!value || value->empty()) {
                return OptionsError{name + " needs a value (" + name + "=...)"};
            }
            return std::nullopt;
        };
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--headless" && !value) {
            options.headless = true;
        } else if (name == "--install-extension" && !value) {
            options.installExtension = true;
        } else if (name == "--synthetic-still" && !value) {
            options.syntheticStill = true;
        } else if (name == "--auto" && !value) {
            options.autoAdjust = true;
        } else if (name == "--camera-backend") {
            if (auto e = needValue()) {
                return *e;
            }
            if (*value == "auto") {
                options.backend = CameraBackendChoice::automatic;
            } else if (*value == "v4l2") {
                options.backend = CameraBackendChoice::v4l2;
            } else if (*value == "synthetic") {
                options.backend = CameraBackendChoice::synthetic;
            } else {
                return OptionsError{"--camera-backend must be auto, v4l2 or synthetic, not '" +
                                    *value + "'"};
            }
        } else if (name == "--camera") {
            if (auto e = needValue()) {
                return *e;
            }
            options.camera = *value;
        } else if (name == "--virtual-camera") {
            if (auto e = needValue()) {
                return *e;
            }
            if (*value == "on") {
                options.virtualCamera = true;
            } else if (*value == "off") {
                options.virtualCamera = false;
            } else {
                return OptionsError{"--virtual-camera must be on or off, not '" + *value + "'"};
            }
        } else if (name == "--brightness" || name == "--contrast" || name == "--warmth" ||
                   name == "--tint") {
            if (auto e = needValue()) {
                return *e;
            }
            const auto number = parseNumber(*value);
            if (!number) {
                return OptionsError{name + " needs a number, not '" + *value + "'"};
            }
            // The ranges of the user interface's sliders.
            const double limit = name == "--tint" ? 100.0 : 1.0;
            if (std::fabs(*number) > limit) {
                return OptionsError{name + " must lie between -" +
                                    (name == "--tint" ? std::string("100") : "1") + " and " +
                                    (name == "--tint" ? std::string("100") : "1") + ", not '" +
                                    *value + "'"};
            }
            (name == "--brightness" ? options.brightness
             : name == "--contrast" ? options.contrast
             : name == "--warmth"   ? options.warmth
                                    : options.tint) = *number;
        } else {
            return OptionsError{"unknown option '" + arg + "'"};
        }
        if (!options.has(name)) {
            options.given.push_back(name == "-h" ? "--help" : name);
        }
    }
    return options;
}

}  // namespace corvane
