#include "camera_extension/ostrel_provider_source.h"

#include "camera_extension/constants.h"

namespace corvane {

std::unique_ptr<OstrelProviderSource> OstrelProviderSource::make(cmio::ExtensionHost& host,
                                                                 const ExtensionContext& context) {
    auto source = std::make_unique<OstrelProviderSource>();
    source->provider_ = host.makeProvider(*source);
    source->deviceSource_ = OstrelDeviceSource::make(std::string(kDeviceName), host, context);
    if (!source->provider_ || !source->deviceSource_) {
        if (!source->provider_ && source->deviceSource_) {
            context.fatal("Failed to create the provider");
        }
        return nullptr;
    }
    if (auto error = source->provider_->addDevice(source->deviceSource_->device())) {
        context.fatal("Failed to add device: " + error->localizedDescription);
        return nullptr;
    }
    return source;
}

std::optional<cmio::Error> OstrelProviderSource::connectClient(const cmio::ClientPtr&) {
    return std::nullopt;
}

void OstrelProviderSource::disconnectClient(const cmio::ClientPtr&) {}

cmio::PropertySet OstrelProviderSource::availableProperties() const {
    return {cmio::PropertyName::providerManufacturer};
}

cmio::ProviderProperties OstrelProviderSource::providerProperties(
    const cmio::PropertySet& requested) const {
    cmio::ProviderProperties answer;
    if (requested.contains(cmio::PropertyName::providerManufacturer)) {
        answer.manufacturer = std::string(kManufacturer);
    }
    return answer;
}

std::optional<cmio::Error> OstrelProviderSource::setProviderProperties(
    const cmio::ProviderProperties&) {
    return std::nullopt;
}

}  // namespace corvane
