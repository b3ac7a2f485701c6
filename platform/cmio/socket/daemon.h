#pragma once
// What the extension daemon needs to serve its camera over the socket: its command line,
// the listening socket (from systemd or bound under $XDG_RUNTIME_DIR), the server, and the
// v4l2loopback bridge, which watches the output stream through a tap.
// Thread: main thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/outputs/pipewire/pipewire_node.h"
#include "platform/cmio/outputs/v4l2loopback/loopback_bridge.h"
#include "platform/cmio/socket/server.h"

namespace corvane::cmio::socket {

struct DaemonOptions {
    std::string socketPath;      // defaultSocketPath()
    std::string hostExecutable;  // resolved; by default "ostrel" next to the daemon
    bool loopback = true;        // bridge to a v4l2loopback device labelled "Corvane"
    bool pipewire = true;        // publish the PipeWire camera node "corvane"
};

// Understands --host-executable PATH (tests name their own feeder), --no-loopback and
// --no-pipewire.
[[nodiscard]] std::optional<DaemonOptions> parseDaemonOptions(int argc, char** argv,
                                                              std::string& error);

class SocketDaemon {
  public:
    [[nodiscard]] static std::unique_ptr<SocketDaemon> create(DaemonOptions options,
                                                              std::shared_ptr<log::Sink> logSink,
                                                              std::string& error);
    ~SocketDaemon();

    [[nodiscard]] ExtensionHost& host() { return *server_; }
    // The output stream for the daemon's own outputs, as in-process watchers.
    [[nodiscard]] std::shared_ptr<outputs::OutputStreamTap> outputTap() {
        return server_->outputTap();
    }
    // Call once the service has started: starts the bridge (unless it is off) and tells
    // systemd (or a test waiting on NOTIFY_SOCKET) that the daemon serves.
    void serving();
    // Ends the bridge, then every connection (telling the extension's sources, which must
    // still exist), then the service. Idempotent; the destructor does it too.
    void stopServing();

    SocketDaemon(DaemonOptions options, std::shared_ptr<log::Sink> logSink,
                 std::shared_ptr<SocketCameraServer> server);

  private:
    // The socket file this daemon bound itself (not systemd's), removed on a clean stop if
    // it is still that file.
    bool boundHere_ = false;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;

    const DaemonOptions options_;
    const std::shared_ptr<log::Sink> logSink_;
    std::shared_ptr<SocketCameraServer> server_;
    // serving() runs on the main loop, stopServing() on the thread that waits for signals.
    Mutex outputsMutex_;
    std::unique_ptr<outputs::v4l2loopback::LoopbackBridge> bridge_ GUARDED_BY(outputsMutex_);
    std::unique_ptr<outputs::PipeWireNode> pipewire_ GUARDED_BY(outputsMutex_);
    bool stopped_ GUARDED_BY(outputsMutex_) = false;
};

}  // namespace corvane::cmio::socket
