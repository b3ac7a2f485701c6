#include "platform/cmio/socket/server_tap.h"

#include <future>
#include <thread>
#include <vector>

#include "platform/cmio/socket/server_core.h"

namespace corvane::cmio::socket {

SocketCameraServer::Core::OutputWatch SocketCameraServer::Core::watchOutput(FrameHandler handler) {
    using Result = OutputWatch;
    auto start = [this, handler = std::move(handler)]() -> Result {
        std::shared_ptr<ServerStream> output;
        for (const auto& device :
             provider_ ? provider_->devices() : std::vector<std::shared_ptr<Device>>{}) {
            for (const auto& s : device->streams()) {
                auto ours = std::static_pointer_cast<ServerStream>(s);
                if (!output && ours->direction() == StreamDirection::source) {
                    output = ours;
                }
            }
            if (output) {
                break;
            }
        }
        if (!output) {
            log_.error("output tap: no output stream");
            return {};
        }
        if (auto error = output->source().startStream()) {
            log_.error("output tap: the output stream did not start: %{public}s",
                       error->localizedDescription);
            return {};
        }
        return {watchers_.add(handler), output->objectID()};
    };
    Result result;
    if (std::this_thread::get_id() == serviceThread_.load(std::memory_order_relaxed)) {
        result = start();
    } else {
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        post([promise, start]() mutable { promise->set_value(start()); });
        try {
            result = future.get();
        } catch (const std::future_error&) {
            return {};  // the service stopped before it could start the stream
        }
    }
    return result;
}

void SocketCameraServer::Core::unwatchOutput(std::shared_ptr<OutputWatchers::Entry> entry,
                                             ObjectID stream) {
    watchers_.remove(entry);
    post([this, stream] {
        if (auto output = findStream(stream)) {
            (void)output->source().stopStream();
        }
    });
}

namespace {

class ServerWatch final : public outputs::OutputStreamTap::Watch {
  public:
    ServerWatch(std::weak_ptr<SocketCameraServer::Core> core,
                std::shared_ptr<OutputWatchers::Entry> entry, ObjectID stream)
        : core_(std::move(core)), entry_(std::move(entry)), stream_(stream) {}
    ~ServerWatch() override {
        if (auto core = core_.lock()) {
            core->unwatchOutput(std::move(entry_), stream_);
        }
    }

  private:
    const std::weak_ptr<SocketCameraServer::Core> core_;
    std::shared_ptr<OutputWatchers::Entry> entry_;
    const ObjectID stream_;
};

}  // namespace

std::unique_ptr<outputs::OutputStreamTap::Watch> ServerTap::watch(FrameHandler handler) {
    auto core = core_.lock();
    if (!core) {
        return nullptr;
    }
    auto [entry, stream] = core->watchOutput(std::move(handler));
    if (!entry) {
        return nullptr;
    }
    return std::make_unique<ServerWatch>(core_, std::move(entry), stream);
}

}  // namespace corvane::cmio::socket
