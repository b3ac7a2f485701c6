#pragma once
// The one reverse-DNS identity shared by both deliverables: log subsystems, queue labels,
// the extension's identifier and the preferences' folder name are all formed from it.

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kAppBundleIdentifier = "app.corvane.Ostrel";
inline constexpr std::string_view kExtensionIdentifierSuffix = ".CameraExtension";

// kAppBundleIdentifier + ".CameraExtension".
inline std::string extensionIdentifier() {
    return std::string(kAppBundleIdentifier) + std::string(kExtensionIdentifierSuffix);
}

// kAppBundleIdentifier, a dot and the queue's role ("session", "video", ...).
inline std::string queueLabel(std::string_view role) {
    return std::string(kAppBundleIdentifier) + "." + std::string(role);
}

}  // namespace corvane
