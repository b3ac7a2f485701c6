#pragma once
// The extension manager on Linux. Activating the camera extension means:
//  1. with a systemd user manager: use the units a package installed for this daemon, or
//     else install the daemon's socket and service units in the user's folder (asking the
//     delegate before replacing units another version installed there), reload, enable and
//     start the socket; without one (containers, CI): start the daemon directly unless
//     something already listens on the camera socket;
//  2. make sure a v4l2loopback device labelled "Corvane" exists: if not, the request needs
//     approval and an administrator creates it through polkit (one fixed helper). The device
//     is an extra for the applications that read video devices: when it cannot be made (no
//     pkexec, no module for this kernel, the administrator refuses), the request still
//     finishes, with a note saying so (errors.h).
// Answers go to the request's delegate on the request's queue; the blocking work (D-Bus,
// the administrator prompt) runs on a work queue of the manager's own.
// Thread: submitRequest on the requests' queue (the main thread).

#include <memory>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/dispatch/queue.h"
#include "platform/sysext/linux/errors.h"
#include "platform/sysext/linux/system.h"
#include "platform/sysext/linux/units.h"
#include "platform/sysext/request.h"

namespace corvane::sysext {

class LinuxExtensionManager final : public ExtensionManager,
                                    public std::enable_shared_from_this<LinuxExtensionManager> {
  public:
    struct System {
        std::shared_ptr<UserServiceManager> services;
        std::shared_ptr<PrivilegedHelper> helper;
        std::shared_ptr<DaemonLauncher> launcher;
    };

    // `version` is what the installed units record (this program's version by default).
    [[nodiscard]] static std::shared_ptr<LinuxExtensionManager> create(
        InstallerPaths paths, System system, dispatch::QueueFactory& queues,
        std::string version = std::string(installerVersion()));

    void submitRequest(std::shared_ptr<ActivationRequest> request) override;
    // A note is only ever about the missing loopback device.
    [[nodiscard]] bool noteStillHolds() const override;

    // Constructed through create().
    LinuxExtensionManager(InstallerPaths paths, System system,
                          std::shared_ptr<dispatch::Queue> work, std::string version);

  private:
    struct Job;

    void begin(const std::shared_ptr<Job>& job);
    void installUnits(const std::shared_ptr<Job>& job, bool replacing);
    // True when the package's units start this very daemon.
    [[nodiscard]] bool packagedUnitsFit() const;
    [[nodiscard]] Status writeUserUnits(const UnitFiles& units) const;
    [[nodiscard]] Status removeUserUnits() const;
    void startDirectly(const std::shared_ptr<Job>& job);
    void ensureLoopbackDevice(const std::shared_ptr<Job>& job);

    void askReplacement(const std::shared_ptr<Job>& job, std::string installedVersion)
        EXCLUDES(mutex_);
    void needsApproval(const std::shared_ptr<Job>& job) EXCLUDES(mutex_);
    void finish(const std::shared_ptr<Job>& job, std::string note = {}) EXCLUDES(mutex_);
    void fail(const std::shared_ptr<Job>& job, Error error) EXCLUDES(mutex_);
    [[nodiscard]] bool isAnswered(const std::shared_ptr<Job>& job) const EXCLUDES(mutex_);

    const InstallerPaths paths_;
    const System system_;
    const std::shared_ptr<dispatch::Queue> work_;
    const std::string version_;

    mutable Mutex mutex_;
    std::shared_ptr<Job> current_ GUARDED_BY(mutex_);
};

// The manager on this machine's real system, configured from the environment. Where the
// environment lacks what it needs (no XDG_RUNTIME_DIR), every request fails saying so.
[[nodiscard]] std::shared_ptr<ExtensionManager> makeLinuxExtensionManager(
    dispatch::QueueFactory& queues);

}  // namespace corvane::sysext
