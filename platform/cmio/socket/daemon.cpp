#include "platform/cmio/socket/daemon.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/dispatch/run_loop.h"

namespace corvane::cmio::socket {

std::optional<DaemonOptions> parseDaemonOptions(int argc, char** argv, std::string& error) {
    DaemonOptions options;
    auto socketPath = defaultSocketPath();
    if (!socketPath) {
        error = "XDG_RUNTIME_DIR is not set to an absolute path";
        return std::nullopt;
    }
    options.socketPath = *socketPath;
    const std::string self = resolvedPath("/proc/self/exe");
    std::string host = self.substr(0, self.rfind('/') + 1) + "ostrel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host-executable" && i + 1 < argc) {
            host = argv[++i];
        } else if (arg == "--no-loopback") {
            options.loopback = false;
        } else if (arg == "--no-pipewire") {
            options.pipewire = false;
        } else {
            error = "unknown option " + arg +
                    " (known: --host-executable PATH, --no-loopback, --no-pipewire)";
            return std::nullopt;
        }
    }
    // Compared with each peer's resolved executable; an unresolvable path matches no one.
    options.hostExecutable = resolvedPath(host);
    return options;
}

namespace {

// As many viewers as the descriptors allow: the soft limit raised to the hard one, less what
// the daemon holds besides (the host's buffers, the idle pool, the loopback device, logs).
std::size_t clientBudget() {
    constexpr rlim_t kReserved = 256;
    constexpr std::size_t kAtLeast = 32;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return kAtLeast;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // Each viewer costs one descriptor here; a cap keeps the event loop's turns short.
    constexpr rlim_t kCap = 4096;
    const rlim_t usable = std::min(limit.rlim_cur, kCap + kReserved);
    return usable > kReserved + kAtLeast ? static_cast<std::size_t>(usable - kReserved) : kAtLeast;
}

}  // namespace

std::unique_ptr<SocketDaemon> SocketDaemon::create(DaemonOptions options,
                                                   std::shared_ptr<log::Sink> logSink,
                                                   std::string& error) {
    const bool activated = sd_listen_fds(0) > 0;
    UniqueFd listener = listenForClients(options.socketPath, error);
    if (!listener) {
        return nullptr;
    }
    struct stat bound {};
    const bool boundHere = !activated && ::stat(options.socketPath.c_str(), &bound) == 0;
    ServerOptions serverOptions;
    serverOptions.maxClients = clientBudget();
    serverOptions.hostExecutable = options.hostExecutable;
    serverOptions.logSink = logSink;
    auto server = SocketCameraServer::create(std::move(listener), serverOptions);
    log::Logger(logSink, extensionIdentifier(), "CameraSystem")
        .info("Serving on %{public}s; host %{public}s", options.socketPath,
              options.hostExecutable.empty() ? std::string("(none)") : options.hostExecutable);
    auto daemon =
        std::make_unique<SocketDaemon>(std::move(options), std::move(logSink), std::move(server));
    daemon->boundHere_ = boundHere;
    daemon->boundDevice_ = bound.st_dev;
    daemon->boundInode_ = bound.st_ino;
    return daemon;
}

SocketDaemon::SocketDaemon(DaemonOptions options, std::shared_ptr<log::Sink> logSink,
                           std::shared_ptr<SocketCameraServer> server)
    : options_(std::move(options)), logSink_(std::move(logSink)), server_(std::move(server)) {}

SocketDaemon::~SocketDaemon() {
    stopServing();
}

void SocketDaemon::stopServing() {
    std::unique_ptr<outputs::v4l2loopback::LoopbackBridge> bridge;
    std::unique_ptr<outputs::PipeWireNode> node;
    {
        LockGuard lock(outputsMutex_);
        stopped_ = true;
        bridge = std::move(bridge_);
        node = std::move(pipewire_);
    }
    // Outside the lock: their watches end while the server still serves them.
    bridge.reset();
    node.reset();
    server_->stop();
    struct stat now {};
    if (boundHere_ && ::stat(options_.socketPath.c_str(), &now) == 0 &&
        now.st_dev == boundDevice_ && now.st_ino == boundInode_) {
        ::unlink(options_.socketPath.c_str());  // a newer daemon's socket stays
    }
    boundHere_ = false;
}

void SocketDaemon::serving() {
    // serving() runs on the main loop and stopServing() on the signal waiter's thread: the
    // outputs are made and ended under one lock, and never after a stop.
    LockGuard lock(outputsMutex_);
    if (options_.loopback && !bridge_ && !stopped_) {
        bridge_ = outputs::v4l2loopback::LoopbackBridge::start(
            server_->outputTap(), outputs::v4l2loopback::makeSystemVideoDeviceCalls(),
            std::make_shared<dispatch::SerialQueue>(queueLabel("loopback"),
                                                    dispatch::QualityOfService::userInteractive),
            log::Logger(logSink_, extensionIdentifier(), "CameraSystem"));
    }
    if (options_.pipewire && !pipewire_ && !stopped_) {
        pipewire_ = outputs::PipeWireNode::start(
            server_->outputTap(), log::Logger(logSink_, extensionIdentifier(), "PipeWire"));
    }
    sd_notify(0, "READY=1");
}

}  // namespace corvane::cmio::socket
