#pragma once
// A small extension for the socket system's tests: one device "Corvane" with an output
// stream and a sink stream, a sink that only the host may start, and a consume loop that
// forwards every host frame to the output stream and reports its scheduled output.
// Thread: the camera system calls it on its own thread; counters are atomic.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/extension.h"

namespace corvane::cmio::testing {

class TestExtension {
  public:
    explicit TestExtension(ExtensionHost& host, std::uint32_t queueSize = 3)
        : host_(host),
          output_(*this, StreamDirection::source),
          sink_(*this, StreamDirection::sink),
          queueSize_(queueSize) {
        provider = host.makeProvider(providerSource_);
        device = host.makeDevice("Corvane", Uuid::random(), "LEGACY", deviceSource_);
        outputStream = host.makeStream("Corvane.Video", Uuid::random(), StreamDirection::source,
                                       ClockType::hostTime, output_);
        sinkStream = host.makeStream("Corvane.Video.Sink", Uuid::random(), StreamDirection::sink,
                                     ClockType::hostTime, sink_);
        (void)device->addStream(outputStream);
        (void)device->addStream(sinkStream);
        (void)provider->addDevice(device);
    }
    void start() { host_.startService(provider); }

    std::shared_ptr<Provider> provider;
    std::shared_ptr<Device> device;
    std::shared_ptr<Stream> outputStream;
    std::shared_ptr<Stream> sinkStream;

    std::atomic<int> streaming{0};
    std::atomic<bool> sinkStarted{false};
    std::atomic<int> sinkStarts{0};
    std::atomic<int> sinkStops{0};
    std::atomic<int> consumeErrors{0};
    std::atomic<int> framesConsumed{0};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

    // The client that last started the sink (set before sinkStarted, read after it).
    [[nodiscard]] ClientPtr sinkClient() const { return sink_.client; }

  private:
    struct ProviderSrc final : ProviderSource {
        explicit ProviderSrc(TestExtension& e) : ext(e) {}
        TestExtension& ext;
        std::optional<Error> connectClient(const ClientPtr&) override {
            ++ext.connects;
            return std::nullopt;
        }
        void disconnectClient(const ClientPtr&) override { ++ext.disconnects; }
        PropertySet availableProperties() const override { return {}; }
        ProviderProperties providerProperties(const PropertySet&) const override { return {}; }
        std::optional<Error> setProviderProperties(const ProviderProperties&) override {
            return {};
        }
    };
    struct DeviceSrc final : DeviceSource {
        PropertySet availableProperties() const override {
            return {PropertyName::deviceModel, PropertyName::deviceTransportType};
        }
        DeviceProperties deviceProperties(const PropertySet& requested) const override {
            DeviceProperties p;
            if (requested.contains(PropertyName::deviceModel)) {
                p.model = "Corvane Camera Extension";
            }
            if (requested.contains(PropertyName::deviceTransportType)) {
                p.transportType = kTransportTypeVirtual;
            }
            return p;
        }
        std::optional<Error> setDeviceProperties(const DeviceProperties&) override { return {}; }
    };
    struct StreamSrc final : StreamSource {
        StreamSrc(TestExtension& e, StreamDirection d) : ext(e), direction(d) {}
        TestExtension& ext;
        StreamDirection direction;
        ClientPtr client;
        std::vector<StreamFormat> formats() const override { return {}; }
        PropertySet availableProperties() const override { return {}; }
        StreamProperties streamProperties(const PropertySet& requested) const override {
            StreamProperties p;
            if (requested.contains(PropertyName::streamActiveFormatIndex)) {
                p.activeFormatIndex = 0;
            }
            if (requested.contains(PropertyName::streamFrameDuration)) {
                p.frameDuration = media::MediaTime::make(1, 30);
            }
            if (direction == StreamDirection::sink &&
                requested.contains(PropertyName::streamSinkBufferQueueSize)) {
                p.sinkBufferQueueSize = ext.queueSize_;
            }
            return p;
        }
        std::optional<Error> setStreamProperties(const StreamProperties&) override { return {}; }
        bool authorizedToStartStream(const ClientPtr& c) override {
            if (direction == StreamDirection::source) {
                return true;
            }
            if (c->signingIdentifier() != kAppBundleIdentifier) {
                return false;
            }
            client = c;
            return true;
        }
        std::optional<Error> startStream() override {
            if (direction == StreamDirection::source) {
                ++ext.streaming;
            } else {
                ++ext.sinkStarts;
                ext.sinkStarted = true;
                ext.consumeNext(client);
            }
            return std::nullopt;
        }
        std::optional<Error> stopStream() override {
            if (direction == StreamDirection::source) {
                --ext.streaming;
            } else {
                ++ext.sinkStops;
                ext.sinkStarted = false;
            }
            return std::nullopt;
        }
    };

    void consumeNext(ClientPtr client) {
        sinkStream->consumeSampleBuffer(client, [this, client](ConsumeResult r) {
            if (r.sampleBuffer) {
                ++framesConsumed;
                const std::uint64_t t =
                    r.sampleBuffer->timing().presentationTimeStamp.valid
                        ? media::nanoseconds(r.sampleBuffer->timing().presentationTimeStamp)
                        : 0;
                if (streaming.load() > 0) {
                    outputStream->sendSampleBuffer(r.sampleBuffer, 0, t);
                }
                sinkStream->notifyScheduledOutputChanged({r.sequenceNumber, t});
            } else if (r.error) {
                ++consumeErrors;
            }
            if (sinkStarted.load()) {
                consumeNext(client);
            }
        });
    }

    ExtensionHost& host_;
    ProviderSrc providerSource_{*this};
    DeviceSrc deviceSource_;
    StreamSrc output_;
    StreamSrc sink_;
    const std::uint32_t queueSize_;
};

}  // namespace corvane::cmio::testing
