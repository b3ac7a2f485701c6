#pragma once
// Where the Linux installer puts things and what it writes: the two systemd user units of
// the camera daemon (a socket unit at the camera system's socket, and the service it
// starts), the version recorded in them, and the scan for the "Corvane" loopback device.
// Thread: any thread (pure functions and file reads).

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bundle_identifier.h"

namespace corvane::sysext {

inline constexpr std::string_view kSocketUnitName = "ostrel-camera-extension.socket";
inline constexpr std::string_view kServiceUnitName = "ostrel-camera-extension.service";
inline constexpr std::string_view kDaemonFileName = "ostrel-camera-extension";
// The key in both units' [Unit] section that records the installing program's version.
inline constexpr std::string_view kVersionKey = "X-Corvane-Version";

struct InstallerPaths {
    std::string daemonExecutable;  // absolute
    std::string unitDirectory;     // $XDG_DATA_HOME/systemd/user
    // Where a package installs user units for every user; the user's own folder above
    // takes precedence over it.
    std::string packagedUnitDirectory = "/usr/lib/systemd/user";
    std::string runtimeDirectory;  // $XDG_RUNTIME_DIR
    std::string videoDeviceRoot = "/sys/class/video4linux";

    // $XDG_RUNTIME_DIR/<kAppBundleIdentifier>, mode 0700: the camera system's folder.
    [[nodiscard]] std::string runtimeFolder() const;
    // runtimeFolder() + "/camera.sock".
    [[nodiscard]] std::string socketPath() const;
    // Output of a daemon the installer started itself.
    [[nodiscard]] std::string daemonLogPath() const;
};

struct PathsFromEnvironment {
    std::optional<InstallerPaths> paths;
    std::string error;  // when paths is empty
};
// The daemon next to the running program; units in $XDG_DATA_HOME/systemd/user (or
// ~/.local/share/systemd/user); the runtime folder under $XDG_RUNTIME_DIR, which must be
// set and absolute.
[[nodiscard]] PathsFromEnvironment pathsFromEnvironment();

// This program's own version, recorded in the units it installs.
[[nodiscard]] std::string_view installerVersion();

struct UnitFiles {
    std::string socket;
    std::string service;
    friend bool operator==(const UnitFiles&, const UnitFiles&) = default;
};
// The units for `version` running `daemonExecutable`; none when the path is not absolute
// or holds a character a unit file cannot carry (control characters).
[[nodiscard]] std::optional<UnitFiles> renderUnits(std::string_view daemonExecutable,
                                                   std::string_view version);
// The version a unit records, or empty.
[[nodiscard]] std::string unitVersion(std::string_view unitText);
// True when the service unit's text starts `daemonExecutable`, as the units rendered for it
// do (so a package's units for another copy of the daemon are not taken for ours).
[[nodiscard]] bool unitRunsDaemon(std::string_view serviceText, std::string_view daemonExecutable);

// True when a video device under `videoDeviceRoot` (one folder per device, each with a
// "name" file) is labelled "Corvane".
[[nodiscard]] bool loopbackDeviceExists(const std::string& videoDeviceRoot);

}  // namespace corvane::sysext
