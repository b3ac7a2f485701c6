#pragma once
// The in-process output tap of the socket server: the daemon's own outputs (the loopback
// bridge, the PipeWire node) watch the output stream here, without a socket. Each watch
// starts the first device's stream of direction source (it counts as a viewer) and gets
// every frame the extension sends, as the very sample buffer it sent.
//
// Lifecycle: a watch must end before the server stops; ending it removes its handler first
// (waiting for a call in progress on another thread), then stops the stream.
// Threads: watch() and a watch's end from any thread (the start runs on the service thread,
// which watch() waits for); handlers are called on the service thread.

#include <memory>
#include <utility>

#include "platform/cmio/outputs/output_tap.h"
#include "platform/cmio/socket/server.h"

namespace corvane::cmio::socket {

class ServerTap final : public outputs::OutputStreamTap {
  public:
    explicit ServerTap(std::weak_ptr<SocketCameraServer::Core> core) : core_(std::move(core)) {}
    std::unique_ptr<Watch> watch(FrameHandler handler) override;

  private:
    const std::weak_ptr<SocketCameraServer::Core> core_;
};

}  // namespace corvane::cmio::socket
