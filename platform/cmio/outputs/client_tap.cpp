#include "platform/cmio/outputs/client_tap.h"

#include <utility>

namespace corvane::cmio::outputs {
namespace {

class ClientWatch final : public OutputStreamTap::Watch {
  public:
    ClientWatch(std::shared_ptr<CameraSystemClient> client, ObjectID device, ObjectID stream)
        : client_(std::move(client)), device_(device), stream_(stream) {}
    ~ClientWatch() override {
        (void)client_->stopStream(device_, stream_);
        (void)client_->setFrameHandler(stream_, {});
    }

  private:
    const std::shared_ptr<CameraSystemClient> client_;
    const ObjectID device_;
    const ObjectID stream_;
};

class ClientTap final : public OutputStreamTap {
  public:
    ClientTap(std::shared_ptr<CameraSystemClient> client, std::string deviceName,
              std::string streamName)
        : client_(std::move(client)),
          deviceName_(std::move(deviceName)),
          streamName_(std::move(streamName)) {}

    std::unique_ptr<Watch> watch(FrameHandler handler) override {
        for (ObjectID device : client_->devices()) {
            if (client_->deviceName(device) != deviceName_) {
                continue;
            }
            for (ObjectID stream : client_->deviceStreams(device)) {
                if (client_->streamName(stream) != streamName_) {
                    continue;
                }
                if (client_->setFrameHandler(stream, std::move(handler)) != kStatusOK) {
                    return nullptr;
                }
                if (client_->startStream(device, stream) != kStatusOK) {
                    (void)client_->setFrameHandler(stream, {});
                    return nullptr;
                }
                return std::make_unique<ClientWatch>(client_, device, stream);
            }
        }
        return nullptr;
    }

  private:
    const std::shared_ptr<CameraSystemClient> client_;
    const std::string deviceName_;
    const std::string streamName_;
};

}  // namespace

std::shared_ptr<OutputStreamTap> makeClientTap(std::shared_ptr<CameraSystemClient> client,
                                               std::string deviceName, std::string streamName) {
    return std::make_shared<ClientTap>(std::move(client), std::move(deviceName),
                                       std::move(streamName));
}

}  // namespace corvane::cmio::outputs
