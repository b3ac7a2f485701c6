#pragma once
// The sources of the virtual camera's two streams: OstrelStreamSource (the output stream that
// applications watch) and OstrelStreamSink (the sink stream the host application feeds).
// Built by OstrelDeviceSource with its device and the shared format; they reach the device
// source through the source of their device, and live as long as it.
// Thread: the camera system calls them on threads of its own, concurrently.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "camera_extension/extension_context.h"
#include "platform/base/thread_annotations.h"
#include "platform/cmio/extension.h"
#include "platform/log/logger.h"

namespace corvane {

class OstrelDeviceSource;

// What both stream sources share: their stream and device, the one format, and the active
// format index a client may set (stored, otherwise without effect: there is one format).
class OstrelStreamBase : public cmio::StreamSource {
  public:
    OstrelStreamBase(std::shared_ptr<cmio::Device> device, cmio::StreamFormat format,
                     log::Logger log, FatalHandler fatal);

    [[nodiscard]] std::vector<cmio::StreamFormat> formats() const override;
    std::optional<cmio::Error> setStreamProperties(
        const cmio::StreamProperties& properties) override;

    // Set once, right after construction, before the camera system can call anything.
    void setStream(std::shared_ptr<cmio::Stream> stream) { stream_ = std::move(stream); }
    [[nodiscard]] const std::shared_ptr<cmio::Stream>& stream() const { return stream_; }
    [[nodiscard]] const std::shared_ptr<cmio::Device>& device() const { return device_; }
    [[nodiscard]] std::int64_t activeFormatIndex() const {
        return activeFormatIndex_.load(std::memory_order_relaxed);
    }

  protected:
    // The device's source; null only when the fatal handler returned (it never does in the
    // extension: a stream of another device source is a broken construction).
    [[nodiscard]] OstrelDeviceSource* deviceSource() const;

  private:
    std::shared_ptr<cmio::Stream> stream_;
    const std::shared_ptr<cmio::Device> device_;
    const cmio::StreamFormat streamFormat_;
    std::atomic<std::int64_t> activeFormatIndex_{0};
    const log::Logger log_;
    const FatalHandler fatal_;
};

class OstrelStreamSource final : public OstrelStreamBase {
  public:
    using OstrelStreamBase::OstrelStreamBase;

    [[nodiscard]] cmio::PropertySet availableProperties() const override;
    [[nodiscard]] cmio::StreamProperties streamProperties(
        const cmio::PropertySet& requested) const override;
    // Every client may watch.
    [[nodiscard]] bool authorizedToStartStream(const cmio::ClientPtr& client) override;
    std::optional<cmio::Error> startStream() override;
    std::optional<cmio::Error> stopStream() override;
};

class OstrelStreamSink final : public OstrelStreamBase {
  public:
    using OstrelStreamBase::OstrelStreamBase;

    [[nodiscard]] cmio::PropertySet availableProperties() const override;
    [[nodiscard]] cmio::StreamProperties streamProperties(
        const cmio::PropertySet& requested) const override;
    // Only the host application, by the signing identifier the camera system established;
    // the client authorised last is kept for startStream.
    [[nodiscard]] bool authorizedToStartStream(const cmio::ClientPtr& client) override;
    std::optional<cmio::Error> startStream() override;
    std::optional<cmio::Error> stopStream() override;
    // Each feeding client has a consume loop of its own: a client that stops (or goes)
    // ends its own loop, never another's.
    std::optional<cmio::Error> startStreamFor(const cmio::ClientPtr& client) override;
    std::optional<cmio::Error> stopStreamFor(const cmio::ClientPtr& client) override;

    [[nodiscard]] cmio::ClientPtr client() const;

  private:
    mutable Mutex clientLock_;
    cmio::ClientPtr client_ GUARDED_BY(clientLock_);
};

}  // namespace corvane
