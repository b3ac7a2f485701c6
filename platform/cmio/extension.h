#pragma once
// The camera system as the camera extension sees it: provider, device and stream objects
// that the extension creates and registers, and the source interfaces through which the
// system calls the extension back. The system calls sources on threads of its own; the
// framework objects (Provider, Device, Stream) may be called from any thread.
// Objects refer back to their sources without owning them: the extension keeps its sources
// alive for as long as the objects are registered (the whole process).
// Threads: sources on the camera system's threads; Provider, Device and Stream on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/types.h"

namespace corvane::cmio {

class ProviderSource {
  public:
    virtual ~ProviderSource() = default;
    // Returns an error to refuse the client.
    virtual std::optional<Error> connectClient(const ClientPtr& client) = 0;
    virtual void disconnectClient(const ClientPtr& client) = 0;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    [[nodiscard]] virtual ProviderProperties providerProperties(
        const PropertySet& requested) const = 0;
    virtual std::optional<Error> setProviderProperties(const ProviderProperties& properties) = 0;
};

class DeviceSource {
  public:
    virtual ~DeviceSource() = default;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    [[nodiscard]] virtual DeviceProperties deviceProperties(const PropertySet& requested) const = 0;
    virtual std::optional<Error> setDeviceProperties(const DeviceProperties& properties) = 0;
};

class StreamSource {
  public:
    virtual ~StreamSource() = default;
    [[nodiscard]] virtual std::vector<StreamFormat> formats() const = 0;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    [[nodiscard]] virtual StreamProperties streamProperties(const PropertySet& requested) const = 0;
    virtual std::optional<Error> setStreamProperties(const StreamProperties& properties) = 0;
    [[nodiscard]] virtual bool authorizedToStartStream(const ClientPtr& client) = 0;
    virtual std::optional<Error> startStream() = 0;
    virtual std::optional<Error> stopStream() = 0;
    // The same, naming the client on whose behalf the stream starts or stops: the camera
    // systems call these. A source that serves several clients at once (a sink that more
    // than one connection feeds) tells them apart here; by default they are the above.
    virtual std::optional<Error> startStreamFor(const ClientPtr& client) {
        (void)client;
        return startStream();
    }
    virtual std::optional<Error> stopStreamFor(const ClientPtr& client) {
        (void)client;
        return stopStream();
    }
};

// Answer to one consume request: a sample buffer with its sequence number, or an error, or
// neither. Called exactly once, on a thread of the camera system.
struct ConsumeResult {
    SampleBufferPtr sampleBuffer;
    std::uint64_t sequenceNumber = 0;
    std::uint32_t discontinuityFlags = 0;
    bool hasMorePending = false;
    std::optional<Error> error;
};
using ConsumeCompletion = std::function<void(ConsumeResult)>;

class Stream {
  public:
    virtual ~Stream() = default;
    [[nodiscard]] virtual const std::string& localizedName() const = 0;
    [[nodiscard]] virtual const Uuid& streamID() const = 0;
    [[nodiscard]] virtual StreamDirection direction() const = 0;
    [[nodiscard]] virtual ClockType clockType() const = 0;
    [[nodiscard]] virtual StreamSource& source() const = 0;

    // Sink streams: the next sample buffer that `client` enqueued.
    virtual void consumeSampleBuffer(const ClientPtr& client, ConsumeCompletion completion) = 0;
    // Sink streams: tells the feeding client when its buffer went out.
    virtual void notifyScheduledOutputChanged(const ScheduledOutput& output) = 0;
    // Source streams: delivers the buffer to every client that has started the stream.
    virtual void sendSampleBuffer(const SampleBufferPtr& sampleBuffer,
                                  std::uint32_t discontinuityFlags,
                                  std::uint64_t hostTimeInNanoseconds) = 0;
};

class Device {
  public:
    virtual ~Device() = default;
    [[nodiscard]] virtual const std::string& localizedName() const = 0;
    [[nodiscard]] virtual const Uuid& deviceID() const = 0;
    [[nodiscard]] virtual const std::string& legacyDeviceID() const = 0;
    [[nodiscard]] virtual DeviceSource& source() const = 0;
    // Clients see the streams in the order added.
    virtual std::optional<Error> addStream(std::shared_ptr<Stream> stream) = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<Stream>> streams() const = 0;
};

class Provider {
  public:
    virtual ~Provider() = default;
    [[nodiscard]] virtual ProviderSource& source() const = 0;
    virtual std::optional<Error> addDevice(std::shared_ptr<Device> device) = 0;
};

// What an extension is given to build its objects and start serving. A provider has no
// client queue: the system calls its sources on queues of its own.
class ExtensionHost {
  public:
    virtual ~ExtensionHost() = default;
    [[nodiscard]] virtual std::shared_ptr<Provider> makeProvider(ProviderSource& source) = 0;
    [[nodiscard]] virtual std::shared_ptr<Device> makeDevice(std::string localizedName,
                                                             Uuid deviceID,
                                                             std::string legacyDeviceID,
                                                             DeviceSource& source) = 0;
    [[nodiscard]] virtual std::shared_ptr<Stream> makeStream(std::string localizedName,
                                                             Uuid streamID,
                                                             StreamDirection direction,
                                                             ClockType clockType,
                                                             StreamSource& source) = 0;
    // Serves clients from now on.
    virtual void startService(std::shared_ptr<Provider> provider) = 0;
};

}  // namespace corvane::cmio
