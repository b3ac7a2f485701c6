#pragma once
// The Linux installer's own failures and notes. Its errors are of kLinuxErrorDomain, with
// a description that says, true on Linux, what went wrong and what the user can do; the
// system's codes (kErrorDomain) are left to the failures they describe. The loopback device
// is an extra: when it cannot be made the install completes with a note instead.
// Thread: any thread (plain values).

#include <string>
#include <string_view>

#include "platform/sysext/request.h"

namespace corvane::sysext {

inline constexpr std::string_view kLinuxErrorDomain = "app.corvane.sysext.linux";

enum class LinuxErrorCode : long {
    // The environment lacks what the install needs (XDG_RUNTIME_DIR, HOME, ...).
    environmentIncomplete = 1,
    // The request names an extension this program does not carry.
    unknownExtension = 2,
    // The camera daemon's program is not where this program was installed.
    daemonMissing = 3,
    // The daemon's path cannot be written into a systemd unit.
    unusableDaemonPath = 4,
    // The systemd user units could not be written.
    unitsNotWritten = 5,
    // The systemd user manager refused to reload, enable or start the units.
    userManagerRefused = 6,
    // No user manager runs and the daemon could not be started directly.
    directStartFailed = 7,
};

// An error of kLinuxErrorDomain. `detail` is what the system said (a path, an errno text);
// the description is the code's sentence with the detail in it.
[[nodiscard]] Error linuxError(LinuxErrorCode code, std::string_view detail);

// Why the "Corvane" loopback device could not be made.
enum class LoopbackShortfall {
    helperUnavailable,     // no polkit pkexec, or no helper for it to run
    moduleNotForKernel,    // v4l2loopback is installed for another kernel
    moduleShared,          // v4l2loopback runs with other devices and cannot add one
    administratorRefused,  // the prompt was dismissed or authorisation failed
    helperFailed,          // the helper ended with another status
    deviceDidNotAppear,    // the helper succeeded but no device is labelled "Corvane"
};

// The note for a completed install without the device: a first line saying in one short
// sentence what the user cannot do, then the lines that say how to fix it (the cause, and
// the commands to run, each on a line of its own indented by four spaces). `helperStatus`
// is used by helperFailed only.
[[nodiscard]] std::string loopbackNote(LoopbackShortfall shortfall, int helperStatus = 0);

}  // namespace corvane::sysext
