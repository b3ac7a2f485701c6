#pragma once
// The one reverse-DNS identity shared by both deliverables: log subsystems, queue labels,
// the extension's identifier and the preferences' folder name are all formed from it; and
// the names every part of the system (programs, units, installer) must agree on.
// Thread: constants and pure functions, any thread.

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kAppBundleIdentifier = "app.corvane.Ostrel";
inline constexpr std::string_view kExtensionIdentifierSuffix = ".CameraExtension";

// The camera as every application lists it, and the label of its v4l2loopback device.
inline constexpr std::string_view kVirtualCameraName = "Corvane";
// The camera system's socket, in the runtime folder named kAppBundleIdentifier.
inline constexpr std::string_view kCameraSocketFileName = "camera.sock";

// kAppBundleIdentifier + ".CameraExtension".
inline std::string extensionIdentifier() {
    return std::string(kAppBundleIdentifier) + std::string(kExtensionIdentifierSuffix);
}

// kAppBundleIdentifier, a dot and the queue's role ("session", "video", ...).
inline std::string queueLabel(std::string_view role) {
    return std::string(kAppBundleIdentifier) + "." + std::string(role);
}

}  // namespace corvane
