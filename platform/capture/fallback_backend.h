#pragma once
// Two backends as one: the primary's cameras (the machine's real ones) and, only while the
// primary has none, the fallback's (a synthetic camera), so that a machine without a camera
// still shows a picture and a camera plugged in later takes over at the next discovery.
// Devices of the primary's that `notACamera` picks out (the virtual camera's own: its loopback
// node, its PipeWire node, while the daemon runs) count for nothing and are not listed.
// Thread: any thread, as the backends it joins.

#include <functional>
#include <memory>

#include "platform/base/thread_annotations.h"
#include "platform/capture/capture.h"

namespace corvane::capture {

class FallbackBackend final : public Backend {
  public:
    using DeviceFilter = std::function<bool(const Device&)>;
    FallbackBackend(std::shared_ptr<Backend> primary, std::shared_ptr<Backend> fallback,
                    DeviceFilter notACamera = {});

    [[nodiscard]] std::vector<DevicePtr> discoverDevices(std::span<const DeviceType> types,
                                                         MediaType mediaType) override;
    [[nodiscard]] DevicePtr deviceWithUniqueID(std::string_view uniqueID) override;
    [[nodiscard]] AuthorizationStatus authorizationStatus(MediaType mediaType) override;
    void requestAccess(MediaType mediaType, std::function<void(bool)> completion) override;
    [[nodiscard]] std::shared_ptr<CaptureSession> makeSession() override;
    [[nodiscard]] DeviceInputResult makeDeviceInput(const DevicePtr& device) override;
    [[nodiscard]] std::unique_ptr<ObserverToken> observeDevices(
        std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) override;

  private:
    // True when the primary has no camera at all, so the fallback's are offered.
    [[nodiscard]] bool usingFallback();
    [[nodiscard]] std::vector<DevicePtr> cameras(std::vector<DevicePtr> devices) const;

    const std::shared_ptr<Backend> primary_;
    const std::shared_ptr<Backend> fallback_;
    const DeviceFilter notACamera_;
};

}  // namespace corvane::capture
