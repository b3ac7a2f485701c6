#pragma once
// The camera system's daemon side: an ExtensionHost whose provider, devices and streams are
// served to client processes over a Unix socket (the wire format of wire.h).
//
// Lifecycle: create() with a listening socket; the extension builds its objects through the
// ExtensionHost operations, then startService() starts one service thread that accepts
// clients, answers their requests by calling the extension's sources, and moves frames.
// Destroying the server (or stop()) ends the thread and closes every connection.
// Threads: the ExtensionHost operations and the framework objects (Provider, Device,
// Stream) may be called from any thread; sources are called on the service thread only, as
// are consume completions.
//
// Frames are never copied: a host frame is the host's own memfd, mapped read-only here and
// passed on to viewers; it is released to the host once every process dropped it. A viewer
// holds at most `maxUnacknowledgedFrames` frames; newer frames skip it, and the frames it
// still holds then stop holding their buffers back from their pools (it has fallen behind;
// the others and every pool go on without it); it is disconnected once it stays stalled for
// `stallTimeout`. The host's connections have as many slots as `maxClients` of their own,
// and every message on them must come from the process verified at accept.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/cmio/extension.h"
#include "platform/cmio/outputs/output_tap.h"
#include "platform/dispatch/clock.h"
#include "platform/log/logger.h"

namespace corvane::cmio::socket {

struct ServerOptions {
    // Resolved path of the installed host binary: the one program whose connections get the
    // signing identifier kAppBundleIdentifier. Empty: no client is the host.
    std::string hostExecutable;
    std::shared_ptr<log::Sink> logSink;
    // Clients other than the host; the host's connections have as many slots of their own.
    std::size_t maxClients = 32;
    std::size_t maxUnacknowledgedFrames = 2;
    std::chrono::nanoseconds stallTimeout = std::chrono::seconds(2);
    // A connection that has not said hello by then is closed.
    std::chrono::nanoseconds helloTimeout = std::chrono::seconds(5);
    // What the hello and stall timeouts are measured with (none: the monotonic clock). The
    // loop looks at them on every turn, and at least ten times a second.
    const dispatch::Clock* clock = nullptr;
};

struct ServerCounters {
    std::size_t connections = 0;
    std::size_t framesForwarded = 0;  // output frames written to viewers
    std::size_t framesSkipped = 0;    // output frames a stalled viewer did not get
};

class SocketCameraServer final : public ExtensionHost {
  public:
    [[nodiscard]] static std::shared_ptr<SocketCameraServer> create(UniqueFd listener,
                                                                    ServerOptions options);
    ~SocketCameraServer() override;

    [[nodiscard]] std::shared_ptr<Provider> makeProvider(ProviderSource& source) override;
    [[nodiscard]] std::shared_ptr<Device> makeDevice(std::string localizedName, Uuid deviceID,
                                                     std::string legacyDeviceID,
                                                     DeviceSource& source) override;
    [[nodiscard]] std::shared_ptr<Stream> makeStream(std::string localizedName, Uuid streamID,
                                                     StreamDirection direction, ClockType clockType,
                                                     StreamSource& source) override;
    void startService(std::shared_ptr<Provider> provider) override;

    // Ends the service thread and closes every connection; idempotent.
    void stop();
    // The output stream (the first device's stream of direction source) for the daemon's
    // own outputs: each watch is an in-process watcher, counted like a viewer, whose handler
    // gets every frame the stream sends, unchanged, on the service thread. Watches must end
    // before the server stops.
    [[nodiscard]] std::shared_ptr<outputs::OutputStreamTap> outputTap();
    [[nodiscard]] ServerCounters counters() const;

    class Core;
    explicit SocketCameraServer(std::shared_ptr<Core> core);

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::cmio::socket
