#pragma once
// Everything the Linux installer asks of the system, behind small interfaces so that tests
// hand it stand-ins: the systemd user manager (over D-Bus), the one privileged helper that
// creates the loopback video device, and the direct start of the camera daemon.
// Every program run here has a fixed path and fixed arguments; nothing comes from input.
// Thread: each object is used by one installer, from its work queue only.

#include <memory>
#include <string>
#include <vector>

namespace corvane::sysext {

// The outcome of one call on the system: success, or a description of what went wrong.
class [[nodiscard]] Status {
  public:
    static Status success() { return Status(); }
    static Status failure(std::string description) { return Status(std::move(description), false); }

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& description() const { return description_; }

  private:
    Status() = default;
    Status(std::string description, bool ok) : description_(std::move(description)), ok_(ok) {}

    std::string description_;
    bool ok_ = true;
};

// The calling user's systemd instance (org.freedesktop.systemd1, its Manager object).
class UserServiceManager {
  public:
    virtual ~UserServiceManager() = default;
    // True when a user manager answers; false in containers and CI without one.
    [[nodiscard]] virtual bool isRunning() = 0;
    [[nodiscard]] virtual Status reload() = 0;
    [[nodiscard]] virtual Status enableUnitFiles(const std::vector<std::string>& unitNames) = 0;
    // The unit file's state as systemctl names it ("enabled", "disabled", "static", …);
    // empty when the manager does not say.
    [[nodiscard]] virtual std::string unitFileState(const std::string& unitName) = 0;
    [[nodiscard]] virtual Status startUnit(const std::string& unitName) = 0;
    // Restarts the unit if it runs (so that a replaced daemon's new program takes over).
    [[nodiscard]] virtual Status tryRestartUnit(const std::string& unitName) = 0;
};

// How the privileged helper's run ended.
struct HelperRun {
    enum class Kind { exited, notStarted };
    Kind kind = Kind::exited;
    int exitStatus = 0;       // of pkexec (which is the helper's own status when it ran)
    std::string description;  // why it could not start
};

// pkexec's own statuses: the user dismissed the prompt, or authorisation failed.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;
// The helper's status when v4l2loopback is not built for the running kernel (installed for
// a newer one, say): the device can be made after a restart.
inline constexpr int kHelperNeedsReboot = 3;
// The helper's status when v4l2loopback runs with other programs' devices and cannot add
// ours beside them (it has no control device before version 0.13).
inline constexpr int kHelperModuleShared = 4;

// Runs the one installed helper as administrator, through polkit.
class PrivilegedHelper {
  public:
    virtual ~PrivilegedHelper() = default;
    // True when pkexec and the helper are installed (never so in containers and CI).
    [[nodiscard]] virtual bool isAvailable() = 0;
    // Blocks until the helper (and the administrator prompt) is done.
    [[nodiscard]] virtual HelperRun createLoopbackDevice() = 0;
};

// Starts the camera daemon as a background process of the user, where no user manager
// can start it on demand.
class DaemonLauncher {
  public:
    virtual ~DaemonLauncher() = default;
    // True when something accepts connections on the socket.
    [[nodiscard]] virtual bool isListening(const std::string& socketPath) = 0;
    // Starts `executable` with no arguments in a session of its own, its output appended to
    // `logPath`; succeeds once it listens on `socketPath`.
    [[nodiscard]] virtual Status start(const std::string& executable, const std::string& logPath,
                                       const std::string& socketPath) = 0;
};

// The real ones.
// `runtimeDirectory` is $XDG_RUNTIME_DIR, where the manager's private socket lives.
[[nodiscard]] std::unique_ptr<UserServiceManager> makeSystemdUserManager(
    std::string runtimeDirectory);
// /usr/bin/pkexec running `helperPath` with no arguments.
[[nodiscard]] std::unique_ptr<PrivilegedHelper> makePkexecHelper(std::string helperPath);
[[nodiscard]] std::unique_ptr<DaemonLauncher> makeProcessLauncher();

}  // namespace corvane::sysext
