#include "platform/cmio/socket/daemon.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/outputs/client_tap.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"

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

std::unique_ptr<SocketDaemon> SocketDaemon::create(DaemonOptions options,
                                                   std::shared_ptr<log::Sink> logSink,
                                                   std::string& error) {
    UniqueFd listener = listenForClients(options.socketPath, error);
    if (!listener) {
        return nullptr;
    }
    ServerOptions serverOptions;
    serverOptions.hostExecutable = options.hostExecutable;
    serverOptions.logSink = logSink;
    auto server = SocketCameraServer::create(std::move(listener), serverOptions);
    log::Logger(logSink, extensionIdentifier(), "CameraSystem")
        .info("Serving on %{public}s; host %{public}s", options.socketPath,
              options.hostExecutable.empty() ? std::string("(none)") : options.hostExecutable);
    return std::make_unique<SocketDaemon>(std::move(options), std::move(logSink),
                                          std::move(server));
}

SocketDaemon::SocketDaemon(DaemonOptions options, std::shared_ptr<log::Sink> logSink,
                           std::shared_ptr<SocketCameraServer> server)
    : options_(std::move(options)), logSink_(std::move(logSink)), server_(std::move(server)) {}

SocketDaemon::~SocketDaemon() {
    stopServing();
}

void SocketDaemon::stopServing() {
    bridge_.reset();  // its connection ends while the server still answers
    std::unique_ptr<outputs::PipeWireNode> node;
    {
        LockGuard lock(outputsMutex_);
        _stopped = true;
        node = std::move(_pipewire);
    }
    node.reset();
    server_->stop();
}

void SocketDaemon::serving() {
    if (options_.loopback && !bridge_) {
        auto client = std::make_shared<SocketCameraSystemClient>(
            ClientOptions{options_.socketPath, logSink_});
        bridge_ =
            LoopbackBridge::start(client, makeSystemVideoDeviceCalls(),
                                  log::Logger(logSink_, extensionIdentifier(), "CameraSystem"));
    }
    LockGuard lock(outputsMutex_);
    if (options_.pipewire && !_pipewire && !_stopped) {
        _pipewire = outputs::PipeWireNode::start(
            outputs::makeClientTap(std::make_shared<SocketCameraSystemClient>(
                                       ClientOptions{options_.socketPath, logSink_}),
                                   "Corvane", "Corvane.Video"),
            log::Logger(logSink_, extensionIdentifier(), "PipeWire"));
    }
    sd_notify(0, "READY=1");
}

}  // namespace corvane::cmio::socket
