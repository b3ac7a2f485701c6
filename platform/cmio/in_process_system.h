#pragma once
// A camera system inside one process: the extension side (ExtensionHost) and the client side
// (CameraSystemClient) joined directly, for tests and for running the extension where no
// client can reach it. Lives as long as the objects made from it.
// Thread: any thread. Client operations that answer at once (properties, authorisation,
// start, stop) call the extension's sources on the calling thread, which plays the camera
// system's thread; everything the system delivers later (consume completions, frames to
// viewers, scheduled-output notices) runs as jobs on the framework queue given at
// construction, so under a ManualRunLoop a test decides when it happens. No source or
// handler is ever called with the system's lock held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/cmio/client.h"
#include "platform/cmio/extension.h"
#include "platform/dispatch/queue.h"

namespace corvane::cmio {

class InProcessCameraSystem final : public ExtensionHost {
  public:
    // Object IDs handed to clients start here; 1 is the system object.
    static constexpr ObjectID kFirstObjectID = 2;
    // Capacity of a sink's buffer queue when its source does not answer the queue size.
    static constexpr std::int32_t kDefaultBufferQueueCapacity = 1;

    explicit InProcessCameraSystem(std::shared_ptr<dispatch::Queue> frameworkQueue);
    ~InProcessCameraSystem() override;
    InProcessCameraSystem(const InProcessCameraSystem&) = delete;
    InProcessCameraSystem& operator=(const InProcessCameraSystem&) = delete;

    // Extension side.
    [[nodiscard]] std::shared_ptr<Provider> makeProvider(ProviderSource& source) override;
    [[nodiscard]] std::shared_ptr<Device> makeDevice(std::string localizedName, Uuid deviceID,
                                                     std::string legacyDeviceID,
                                                     DeviceSource& source) override;
    [[nodiscard]] std::shared_ptr<Stream> makeStream(std::string localizedName, Uuid streamID,
                                                     StreamDirection direction, ClockType clockType,
                                                     StreamSource& source) override;
    void startService(std::shared_ptr<Provider> provider) override;

    // Client side. The signing identifier stands for what the kernel tells the real system
    // about the client process. Null when the provider refuses the client. A client that
    // connects before the service starts sees no devices until it starts. Dropping the
    // client stops every stream it started and disconnects it, as when a process exits.
    [[nodiscard]] std::shared_ptr<CameraSystemClient> connect(std::string signingIdentifier);

    // Test knobs and views.
    // The next addDevice fails with `error`.
    void failNextAddDevice(Error error);
    // The next addStream of a stream with this name fails with `error`.
    void failNextAddStream(std::string streamName, Error error);
    // Completes the stream's waiting consume requests with `error` (on the framework queue),
    // as the system does when it cannot deliver a buffer.
    void failPendingConsumeRequests(ObjectID stream, Error error);
    [[nodiscard]] bool serviceStarted() const;
    // Consume requests of a stream waiting for a buffer.
    [[nodiscard]] std::size_t pendingConsumeRequests(ObjectID stream) const;
    // Clients that have started the stream and not stopped it.
    [[nodiscard]] std::size_t runningClientCount(ObjectID stream) const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::cmio
