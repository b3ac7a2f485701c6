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

// The note's first line: what the user cannot do, short enough for a panel's line.
constexpr std::string_view kNotSeen =
    "Apps that open cameras as video devices won’t see “Corvane”.";
constexpr std::string_view kAgain = "    ostrel --install-extension";

}  // namespace

Error linuxError(LinuxErrorCode code, std::string_view detail) {
    return {std::string(kLinuxErrorDomain), static_cast<long>(code), sentence(code, detail)};
}

std::string loopbackNote(LoopbackShortfall shortfall, int helperStatus) {
    // The first line, then how to fix it: the cause, then what to run, each command on a
    // line of its own (indented), so that none is ever broken across lines.
    const std::string head = std::string(kNotSeen) + "\n";
    const std::string again(kAgain);
    const std::string tail =
        "\n\nThose apps (many browsers and video-call apps) look for cameras among the "
        "video devices (/dev/video*); the others find “Corvane” already.";
    switch (shortfall) {
        case LoopbackShortfall::helperUnavailable:
            return head +
                   "Its video device is made through polkit’s pkexec and Corvane’s loopback "
                   "helper, which are not both installed. Install them, then install the camera "
                   "extension again:\n\n" +
                   again + tail;
        case LoopbackShortfall::moduleNotForKernel:
            return head +
                   "The v4l2loopback module is not built for the running kernel yet: restart the "
                   "computer, then install the camera extension again:\n\n" +
                   again + tail;
        case LoopbackShortfall::moduleShared:
            return head +
                   "v4l2loopback already runs with another program’s devices, and this version "
                   "of it cannot add one beside them. Once those are not in use, unload it and "
                   "install the camera extension again:\n\n    sudo modprobe -r v4l2loopback\n" +
                   again + tail;
        case LoopbackShortfall::administratorRefused:
            return head +
                   "The administrator’s approval to create its video device was not given. To "
                   "be asked again, install the camera extension again:\n\n" +
                   again + tail;
        case LoopbackShortfall::helperFailed:
            return head + "Creating its video device failed (helper status " +
                   std::to_string(helperStatus) +
                   "). Make sure v4l2loopback is installed, then install the camera extension "
                   "again:\n\n" +
                   again + tail;
        case LoopbackShortfall::deviceDidNotAppear:
            return head +
                   "Its video device did not appear after it was created. To retry, install "
                   "the camera extension again:\n\n" +
                   again + tail;
    }
    return std::string(kNotSeen);
}

}  // namespace corvane::sysext
