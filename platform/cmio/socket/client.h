#pragma once
// The camera system's client side over the daemon's socket: what the host's sink and any
// viewer use. Connects on first use and again after the daemon went away; everything made
// on one connection (buffer queues, frame handlers, started streams) ends with it.
// Thread: any thread. Frame and scheduled-output handlers run on the connection's reader
// thread, one at a time; a handler must not block (a viewer that holds frames is skipped).
// Frames are the daemon's buffers mapped read-only; dropping the last reference to a
// frame's sample buffer tells the daemon the viewer is done with it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/client.h"
#include "platform/cmio/socket/wire.h"
#include "platform/log/logger.h"

namespace corvane::cmio::socket {

struct ClientOptions {
    std::string socketPath;  // usually defaultSocketPath()
    std::shared_ptr<log::Sink> logSink;
    std::chrono::milliseconds replyTimeout{5000};
    // Frames a feeder may have handed over that the daemon has not yet released.
    std::size_t maxFramesInFlight = 32;
};

class SocketCameraSystemClient final : public CameraSystemClient {
  public:
    explicit SocketCameraSystemClient(ClientOptions options);
    ~SocketCameraSystemClient() override;

    [[nodiscard]] Status setAllowScreenCaptureDevices(bool allow) override;
    [[nodiscard]] std::vector<ObjectID> devices() override;
    [[nodiscard]] std::optional<std::string> deviceName(ObjectID device) override;
    [[nodiscard]] std::optional<std::string> deviceModel(ObjectID device) override;
    [[nodiscard]] std::vector<ObjectID> deviceStreams(ObjectID device) override;
    [[nodiscard]] std::optional<std::string> streamName(ObjectID stream) override;
    [[nodiscard]] std::optional<StreamDirection> streamDirection(ObjectID stream) override;
    [[nodiscard]] std::optional<StreamProperties> streamProperties(
        ObjectID stream, const PropertySet& requested) override;
    [[nodiscard]] Status copyBufferQueue(ObjectID stream,
                                         std::shared_ptr<BufferQueue>& queue) override;
    [[nodiscard]] Status setFrameHandler(ObjectID stream, FrameHandler handler) override;
    [[nodiscard]] Status setScheduledOutputHandler(
        ObjectID stream, std::function<void(const ScheduledOutput&)> handler) override;
    [[nodiscard]] Status startStream(ObjectID device, ObjectID stream) override;
    [[nodiscard]] Status stopStream(ObjectID device, ObjectID stream) override;

    // Whether a live connection exists (without trying to make one).
    [[nodiscard]] bool connected() const;
    // Why the camera system turned the last attempt to connect away; none when that attempt
    // got through, or failed for another reason (no daemon, no answer).
    [[nodiscard]] std::optional<wire::Refusal> refusal() const;

    class Link;

  private:
    std::shared_ptr<Link> link();

    const ClientOptions options_;
    mutable Mutex mutex_;
    std::shared_ptr<Link> link_ GUARDED_BY(mutex_);
    std::optional<wire::Refusal> refusal_ GUARDED_BY(mutex_);
};

}  // namespace corvane::cmio::socket
