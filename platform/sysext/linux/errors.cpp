#include "platform/sysext/linux/errors.h"

namespace corvane::sysext {
namespace {

std::string sentence(LinuxErrorCode code, std::string_view detail) {
    const std::string d(detail);
    switch (code) {
        case LinuxErrorCode::environmentIncomplete:
            return "The camera extension cannot be installed: " + d +
                   " Start Ostrel from your desktop session and try again.";
        case LinuxErrorCode::unknownExtension:
            return "No camera extension is known as “" + d + "”. Reinstall Corvane and try again.";
        case LinuxErrorCode::daemonMissing:
            return "The camera extension’s program is missing (" + d +
                   "). Reinstall Corvane and try again.";
        case LinuxErrorCode::unusableDaemonPath:
            return "The camera extension’s path cannot be used in a systemd unit (" + d +
                   "). Install Corvane in a folder whose absolute path has no control "
                   "characters and try again.";
        case LinuxErrorCode::unitsNotWritten:
            return "The camera extension’s systemd units could not be written (" + d +
                   "). Make sure your systemd user folder can be written and try again.";
        case LinuxErrorCode::userManagerRefused:
            return "Your systemd user manager refused to start the camera extension (" + d +
                   "). Check “systemctl --user status ostrel-camera-extension.socket” and try "
                   "again.";
        case LinuxErrorCode::directStartFailed:
            return "No systemd user manager runs, and starting the camera extension directly "
                   "failed (" +
                   d +
                   "). Try again; if it fails again, its log, "
                   "$XDG_RUNTIME_DIR/app.corvane.Ostrel/camera-extension.log, tells why.";
    }
    return d;
}

constexpr std::string_view kNotSeen =
    "Applications that read cameras as video devices (/dev/video*) will not see “Corvane”";
constexpr std::string_view kAgain =
    "install the camera extension again (ostrel --install-extension)";

}  // namespace

Error linuxError(LinuxErrorCode code, std::string_view detail) {
    return {std::string(kLinuxErrorDomain), static_cast<long>(code), sentence(code, detail)};
}

std::string loopbackNote(LoopbackShortfall shortfall, int helperStatus) {
    const std::string notSeen(kNotSeen);
    const std::string again(kAgain);
    switch (shortfall) {
        case LoopbackShortfall::helperUnavailable:
            return notSeen +
                   ", because its video device is made through polkit’s pkexec and Corvane’s "
                   "loopback helper, which are not both installed; install them, then " +
                   again + ".";
        case LoopbackShortfall::moduleNotForKernel:
            return notSeen +
                   " until you restart, because the v4l2loopback module is not built "
                   "for the running kernel; after a restart, " +
                   again + ".";
        case LoopbackShortfall::moduleShared:
            return notSeen +
                   ", because v4l2loopback already runs with another program's devices and "
                   "this version of it cannot add one beside them; once those are not in use, "
                   "unload it (sudo modprobe -r v4l2loopback), then " +
                   again + ".";
        case LoopbackShortfall::administratorRefused:
            return notSeen +
                   ", because the administrator’s approval to create its video "
                   "device was not given; to be asked again, " +
                   again + ".";
        case LoopbackShortfall::helperFailed:
            return notSeen + ", because creating its video device failed (helper status " +
                   std::to_string(helperStatus) + "); make sure v4l2loopback is installed, then " +
                   again + ".";
        case LoopbackShortfall::deviceDidNotAppear:
            return notSeen + ", because its video device did not appear after it was created; " +
                   again + " to retry.";
    }
    return notSeen + ".";
}

}  // namespace corvane::sysext
