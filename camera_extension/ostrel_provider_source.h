#pragma once
// OstrelProviderSource: the extension's provider and its one device source. Built once by
// the entry point before the service starts and kept for the whole process.
// Thread: built on the main thread; afterwards the camera system calls it on its own threads.

#include <memory>
#include <optional>

#include "camera_extension/extension_context.h"
#include "camera_extension/ostrel_device_source.h"
#include "platform/cmio/extension.h"

namespace corvane {

class OstrelProviderSource final : public cmio::ProviderSource {
  public:
    // Creates the provider (no client queue: the system calls back on queues of its own),
    // the device source "Corvane", and adds the device. On a failure that stops the process,
    // calls context.fatal and, if that returns, gives null.
    [[nodiscard]] static std::unique_ptr<OstrelProviderSource> make(
        cmio::ExtensionHost& host, const ExtensionContext& context);

    // Every client is welcome; nothing is recorded about them.
    std::optional<cmio::Error> connectClient(const cmio::ClientPtr& client) override;
    void disconnectClient(const cmio::ClientPtr& client) override;
    [[nodiscard]] cmio::PropertySet availableProperties() const override;
    [[nodiscard]] cmio::ProviderProperties providerProperties(
        const cmio::PropertySet& requested) const override;
    std::optional<cmio::Error> setProviderProperties(
        const cmio::ProviderProperties& properties) override;

    [[nodiscard]] const std::shared_ptr<cmio::Provider>& provider() const { return provider_; }
    [[nodiscard]] const std::shared_ptr<OstrelDeviceSource>& deviceSource() const {
        return deviceSource_;
    }

    OstrelProviderSource() = default;

  private:
    std::shared_ptr<cmio::Provider> provider_;
    std::shared_ptr<OstrelDeviceSource> deviceSource_;
};

}  // namespace corvane
