#include "platform/sysext/linux/linux_extension_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/bundle_identifier.h"
#include "platform/base/weak.h"

#ifndef CORVANE_LOOPBACK_HELPER_PATH
#error "CORVANE_LOOPBACK_HELPER_PATH must name the installed helper"
#endif

namespace corvane::sysext {

struct LinuxExtensionManager::Job {
    std::shared_ptr<ActivationRequest> request;
    // Set, under the manager's mutex, once the request has finished or failed (superseded
    // included): nothing more is said to its delegate.
    bool answered = false;
};

namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written next to the target and renamed over it, so that systemd never reads half a unit.
Status writeFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Status::failure(temporary + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Status::failure(temporary + ": " + std::strerror(e));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        return Status::failure(path + ": " + std::strerror(e));
    }
    return Status::success();
}

// The camera system's folder: ours, a folder, mode 0700.
Status ensurePrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::failure(folder + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return Status::failure(folder + " is not a folder of this user.");
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return Status::failure(folder + ": " + std::strerror(errno));
    }
    return Status::success();
}

// Answers every request with one failure: the environment cannot host the extension.
class UnavailableExtensionManager final : public ExtensionManager {
  public:
    explicit UnavailableExtensionManager(std::string reason) : reason_(std::move(reason)) {}
    void submitRequest(std::shared_ptr<ActivationRequest> request) override {
        request->queue()->async([request, reason = reason_] {
            if (auto delegate = request->delegate()) {
                delegate->requestDidFail(*request,
                                         linuxError(LinuxErrorCode::environmentIncomplete, reason));
            }
        });
    }

  private:
    std::string reason_;
};

}  // namespace

std::shared_ptr<LinuxExtensionManager> LinuxExtensionManager::create(InstallerPaths paths,
                                                                     System system,
                                                                     dispatch::QueueFactory& queues,
                                                                     std::string version) {
    auto work = queues.makeSerialQueue(queueLabel("sysext"), dispatch::QualityOfService::utility);
    return std::make_shared<LinuxExtensionManager>(std::move(paths), std::move(system),
                                                   std::move(work), std::move(version));
}

LinuxExtensionManager::LinuxExtensionManager(InstallerPaths paths, System system,
                                             std::shared_ptr<dispatch::Queue> work,
                                             std::string version)
    : paths_(std::move(paths)),
      system_(std::move(system)),
      work_(std::move(work)),
      version_(std::move(version)) {}

void LinuxExtensionManager::submitRequest(std::shared_ptr<ActivationRequest> request) {
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    {
        LockGuard lock(mutex_);
        if (current_ && !current_->answered) {
            current_->answered = true;
            auto superseded = current_->request;
            superseded->queue()->async([superseded] {
                if (auto delegate = superseded->delegate()) {
                    delegate->requestDidFail(
                        *superseded,
                        Error::installer(
                            ErrorCode::requestSuperseded,
                            "A newer request for the camera extension replaced this one."));
                }
            });
        }
        current_ = job;
    }
    work_->async(weakly(weak_from_this(), [job](LinuxExtensionManager& self) { self.begin(job); }));
}

void LinuxExtensionManager::begin(const std::shared_ptr<Job>& job) {
    if (isAnswered(job)) {
        return;
    }
    if (job->request->identifier() != extensionIdentifier()) {
        fail(job, linuxError(LinuxErrorCode::unknownExtension, job->request->identifier()));
        return;
    }
    if (::access(paths_.daemonExecutable.c_str(), X_OK) != 0) {
        fail(job, linuxError(LinuxErrorCode::daemonMissing, paths_.daemonExecutable));
        return;
    }
    if (!system_.services->isRunning()) {
        startDirectly(job);
        return;
    }
    const auto units = renderUnits(paths_.daemonExecutable, version_);
    if (!units) {
        fail(job, linuxError(LinuxErrorCode::unusableDaemonPath, paths_.daemonExecutable));
        return;
    }
    const auto installedSocket =
        readFile(paths_.unitDirectory + "/" + std::string(kSocketUnitName));
    const auto installedService =
        readFile(paths_.unitDirectory + "/" + std::string(kServiceUnitName));
    if (!installedSocket && !installedService) {
        installUnits(job, false);
        return;
    }
    std::string installedVersion = unitVersion(installedService.value_or(""));
    if (installedVersion.empty()) {
        installedVersion = unitVersion(installedSocket.value_or(""));
    }
    if (packagedUnitsFit()) {
        // Copies in the user's folder shadow the package's units, so they go; a daemon they
        // started may run, so it is restarted. Only another version's are asked about.
        if (installedVersion == version_) {
            installUnits(job, true);
        } else {
            askReplacement(job, installedVersion.empty() ? "unknown" : installedVersion);
        }
        return;
    }
    if (installedSocket == units->socket && installedService == units->service) {
        // Installed already, exactly so: enabling and starting again is harmless.
        installUnits(job, false);
        return;
    }
    askReplacement(job, installedVersion.empty() ? "unknown" : installedVersion);
}

void LinuxExtensionManager::installUnits(const std::shared_ptr<Job>& job, bool replacing) {
    if (isAnswered(job)) {
        return;
    }
    const auto units = renderUnits(paths_.daemonExecutable, version_);
    if (!units) {  // begin() has checked; the same inputs give the same answer
        fail(job, linuxError(LinuxErrorCode::unusableDaemonPath, paths_.daemonExecutable));
        return;
    }
    const bool packaged = packagedUnitsFit();
    if (Status placed = packaged ? removeUserUnits() : writeUserUnits(*units); !placed.ok()) {
        fail(job, linuxError(LinuxErrorCode::unitsNotWritten, placed.description()));
        return;
    }
    const std::string socket(kSocketUnitName);
    Status status = system_.services->reload();
    // A package enables its socket for every user; enabling it again would only leave a
    // link of the user's own behind when the package goes.
    if (status.ok() && !(packaged && system_.services->unitFileState(socket) == "enabled")) {
        status = system_.services->enableUnitFiles({socket});
    }
    if (status.ok() && replacing) {
        // A daemon of the replaced version may be running; the new program takes over.
        status = system_.services->tryRestartUnit(std::string(kServiceUnitName));
    }
    if (status.ok()) {
        status = system_.services->startUnit(socket);
    }
    if (!status.ok()) {
        fail(job, linuxError(LinuxErrorCode::userManagerRefused, status.description()));
        return;
    }
    ensureLoopbackDevice(job);
}

bool LinuxExtensionManager::packagedUnitsFit() const {
    const std::string folder = paths_.packagedUnitDirectory + "/";
    const auto service = readFile(folder + std::string(kServiceUnitName));
    return service && unitRunsDaemon(*service, paths_.daemonExecutable) &&
           ::access((folder + std::string(kSocketUnitName)).c_str(), R_OK) == 0;
}

Status LinuxExtensionManager::writeUserUnits(const UnitFiles& units) const {
    std::error_code ec;
    std::filesystem::create_directories(paths_.unitDirectory, ec);
    if (ec) {
        return Status::failure(paths_.unitDirectory + ": " + ec.message());
    }
    for (const auto& [name, text] :
         {std::pair{kServiceUnitName, &units.service}, std::pair{kSocketUnitName, &units.socket}}) {
        const std::string path = paths_.unitDirectory + "/" + std::string(name);
        if (readFile(path) == *text) {
            continue;
        }
        if (Status written = writeFileAtomically(path, *text); !written.ok()) {
            return written;
        }
    }
    return Status::success();
}

Status LinuxExtensionManager::removeUserUnits() const {
    for (const auto name : {kSocketUnitName, kServiceUnitName}) {
        const std::string path = paths_.unitDirectory + "/" + std::string(name);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return Status::failure(path + ": " + std::strerror(errno));
        }
    }
    return Status::success();
}

void LinuxExtensionManager::startDirectly(const std::shared_ptr<Job>& job) {
    if (!system_.launcher->isListening(paths_.socketPath())) {
        Status status = ensurePrivateFolder(paths_.runtimeFolder());
        if (status.ok()) {
            status = system_.launcher->start(paths_.daemonExecutable, paths_.daemonLogPath(),
                                             paths_.socketPath());
        }
        if (!status.ok()) {
            fail(job, linuxError(LinuxErrorCode::directStartFailed, status.description()));
            return;
        }
    }
    ensureLoopbackDevice(job);
}

bool LinuxExtensionManager::noteStillHolds() const {
    return !loopbackDeviceExists(paths_.videoDeviceRoot);
}

void LinuxExtensionManager::ensureLoopbackDevice(const std::shared_ptr<Job>& job) {
    if (isAnswered(job)) {
        return;
    }
    if (loopbackDeviceExists(paths_.videoDeviceRoot)) {
        finish(job);
        return;
    }
    // The daemon serves its socket viewers (and whatever else it feeds) already; without the
    // device only the applications that read video devices miss it, so its absence is a note.
    if (!system_.helper->isAvailable()) {
        finish(job, loopbackNote(LoopbackShortfall::helperUnavailable));
        return;
    }
    needsApproval(job);
    const HelperRun run = system_.helper->createLoopbackDevice();
    if (run.kind == HelperRun::Kind::notStarted) {
        finish(job, loopbackNote(LoopbackShortfall::helperUnavailable));
        return;
    }
    switch (run.exitStatus) {
        case 0:
            finish(job, loopbackDeviceExists(paths_.videoDeviceRoot)
                            ? std::string()
                            : loopbackNote(LoopbackShortfall::deviceDidNotAppear));
            return;
        case kHelperNeedsReboot:
            finish(job, loopbackNote(LoopbackShortfall::moduleNotForKernel));
            return;
        case kHelperModuleShared:
            finish(job, loopbackNote(LoopbackShortfall::moduleShared));
            return;
        case kPkexecDismissed:
        case kPkexecNotAuthorized:
            finish(job, loopbackNote(LoopbackShortfall::administratorRefused));
            return;
        default:
            finish(job, loopbackNote(LoopbackShortfall::helperFailed, run.exitStatus));
            return;
    }
}

void LinuxExtensionManager::askReplacement(const std::shared_ptr<Job>& job,
                                           std::string installedVersion) {
    LockGuard lock(mutex_);
    if (job->answered) {
        return;
    }
    ExtensionProperties existing{job->request->identifier(), std::move(installedVersion)};
    ExtensionProperties replacement{job->request->identifier(), version_};
    std::weak_ptr<LinuxExtensionManager> weakSelf = weak_from_this();
    job->request->queue()->async([job, existing, replacement, weakSelf, work = work_] {
        auto delegate = job->request->delegate();
        if (!delegate) {
            return;
        }
        const ReplacementAction action =
            delegate->actionForReplacingExtension(*job->request, existing, replacement);
        work->async([job, action, weakSelf] {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (action == ReplacementAction::replace) {
                self->installUnits(job, true);
            } else {
                self->fail(job, Error::installer(ErrorCode::requestCanceled,
                                                 "The installation was canceled; the installed "
                                                 "camera extension was kept."));
            }
        });
    });
}

void LinuxExtensionManager::needsApproval(const std::shared_ptr<Job>& job) {
    LockGuard lock(mutex_);
    if (job->answered) {
        return;
    }
    job->request->queue()->async([request = job->request] {
        if (auto delegate = request->delegate()) {
            delegate->requestNeedsUserApproval(*request);
        }
    });
}

void LinuxExtensionManager::finish(const std::shared_ptr<Job>& job, std::string note) {
    LockGuard lock(mutex_);
    if (job->answered) {
        return;
    }
    job->answered = true;
    job->request->queue()->async([request = job->request, note = std::move(note)] {
        if (auto delegate = request->delegate()) {
            delegate->requestDidFinish(*request, RequestResult::completed, note);
        }
    });
}

void LinuxExtensionManager::fail(const std::shared_ptr<Job>& job, Error error) {
    LockGuard lock(mutex_);
    if (job->answered) {
        return;
    }
    job->answered = true;
    job->request->queue()->async([request = job->request, error = std::move(error)] {
        if (auto delegate = request->delegate()) {
            delegate->requestDidFail(*request, error);
        }
    });
}

bool LinuxExtensionManager::isAnswered(const std::shared_ptr<Job>& job) const {
    LockGuard lock(mutex_);
    return job->answered;
}

std::shared_ptr<ExtensionManager> makeLinuxExtensionManager(dispatch::QueueFactory& queues) {
    auto found = pathsFromEnvironment();
    if (!found.paths) {
        return std::make_shared<UnavailableExtensionManager>(found.error);
    }
    LinuxExtensionManager::System system;
    system.services = makeSystemdUserManager(found.paths->runtimeDirectory);
    system.helper = makePkexecHelper(CORVANE_LOOPBACK_HELPER_PATH);
    system.launcher = makeProcessLauncher();
    return LinuxExtensionManager::create(std::move(*found.paths), std::move(system), queues);
}

}  // namespace corvane::sysext
