#include "platform/cmio/in_process_system.h"

#include "platform/cmio/object_base.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/core/sink_queue.h"
#include "platform/cmio/core/stream_starts.h"

namespace corvane::cmio {
namespace {

class ProviderImpl;
class DeviceImpl;
class StreamImpl;

Error goneError() {
    return Error{kErrorClientDisconnected, "The client is no longer connected"};
}

ConsumeResult failure(Error error) {
    ConsumeResult result;
    result.error = std::move(error);
    return result;
}

}  // namespace

// All mutable state of the system, under one lock. The framework objects (provider, device,
// stream) and the clients hold the core weakly or strongly as noted; the core holds the
// objects that were added, never the clients.
struct InProcessCameraSystem::Core : std::enable_shared_from_this<InProcessCameraSystem::Core> {
    explicit Core(std::shared_ptr<dispatch::Queue> q) : queue(std::move(q)) {}

    struct PerClient {
        ClientPtr client;
        FrameHandler frameHandler;
        std::function<void(const ScheduledOutput&)> scheduledOutputHandler;
        // Sink streams: the client's buffer queue, open once copied.
        SinkQueue sink;
        std::uint64_t nextSequenceNumber = 1;
    };

    void post(dispatch::Job job) { queue->async(std::move(job)); }

    ObjectID takeObjectID() EXCLUDES(mutex) {
        LockGuard lock(mutex);
        return nextObjectID++;
    }

    std::optional<Error> addDevice(const ProviderImpl* provider, std::shared_ptr<DeviceImpl> device)
        EXCLUDES(mutex);
    std::optional<Error> addStream(const DeviceImpl* device, std::shared_ptr<StreamImpl> stream)
        EXCLUDES(mutex);
    std::vector<std::shared_ptr<Stream>> streamsOf(const DeviceImpl* device) const EXCLUDES(mutex);
    void startService(std::shared_ptr<ProviderImpl> provider) EXCLUDES(mutex);

    void consume(const StreamImpl& stream, const ClientPtr& client, ConsumeCompletion completion)
        EXCLUDES(mutex);
    void notifyScheduledOutput(const StreamImpl& stream, const ScheduledOutput& output)
        EXCLUDES(mutex);
    void send(const StreamImpl& stream, const SampleBufferPtr& sampleBuffer, std::uint32_t flags,
              std::uint64_t hostTime) EXCLUDES(mutex);

    // Client side.
    bool accept(const ClientPtr& client) EXCLUDES(mutex);
    void disconnect(const ClientPtr& client) EXCLUDES(mutex);
    std::vector<ObjectID> visibleDevices(std::uint64_t clientID) const EXCLUDES(mutex);
    std::shared_ptr<DeviceImpl> visibleDevice(std::uint64_t clientID, ObjectID id) const
        EXCLUDES(mutex);
    std::shared_ptr<StreamImpl> visibleStream(std::uint64_t clientID, ObjectID id,
                                              ObjectID* deviceID = nullptr) const EXCLUDES(mutex);
    Status copyBufferQueue(const ClientPtr& client, ObjectID stream,
                           std::shared_ptr<BufferQueue>& queue) EXCLUDES(mutex);
    Status setFrameHandler(const ClientPtr& client, ObjectID stream, FrameHandler handler)
        EXCLUDES(mutex);
    Status setScheduledOutputHandler(const ClientPtr& client, ObjectID stream,
                                     std::function<void(const ScheduledOutput&)> handler)
        EXCLUDES(mutex);
    Status startStream(const ClientPtr& client, ObjectID device, ObjectID stream) EXCLUDES(mutex);
    Status stopStream(const ClientPtr& client, ObjectID device, ObjectID stream) EXCLUDES(mutex);

    // Buffer queues.
    bool enqueue(ObjectID stream, std::uint64_t clientID, SampleBufferPtr sampleBuffer)
        EXCLUDES(mutex);
    std::int32_t count(ObjectID stream, std::uint64_t clientID) const EXCLUDES(mutex);

    std::shared_ptr<StreamImpl> visibleStreamLocked(std::uint64_t clientID, ObjectID id,
                                                    ObjectID* deviceID) const REQUIRES(mutex);
    bool deviceVisibleLocked(std::uint64_t clientID, const DeviceImpl* device) const
        REQUIRES(mutex);

    const std::shared_ptr<dispatch::Queue> queue;
    mutable Mutex mutex;
    bool closed GUARDED_BY(mutex) = false;
    ObjectID nextObjectID GUARDED_BY(mutex) = kFirstObjectID;
    std::uint64_t nextClientID GUARDED_BY(mutex) = 1;
    std::optional<Error> addDeviceFailure GUARDED_BY(mutex);
    std::map<std::string, Error> addStreamFailures GUARDED_BY(mutex);
    std::vector<std::shared_ptr<ProviderImpl>> startedProviders GUARDED_BY(mutex);
    std::map<const ProviderImpl*, std::vector<std::shared_ptr<DeviceImpl>>> providerDevices
        GUARDED_BY(mutex);
    std::map<const DeviceImpl*, const ProviderImpl*> deviceProvider GUARDED_BY(mutex);
    std::map<const DeviceImpl*, std::vector<std::shared_ptr<StreamImpl>>> deviceStreams
        GUARDED_BY(mutex);
    std::map<ObjectID, const DeviceImpl*> streamDevice GUARDED_BY(mutex);
    std::map<ObjectID, std::shared_ptr<StreamImpl>> streamsByID GUARDED_BY(mutex);
    // Per stream, per client ID.
    std::map<ObjectID, std::map<std::uint64_t, PerClient>> streamClients GUARDED_BY(mutex);
    // Which client started which stream.
    StreamStarts starts GUARDED_BY(mutex);
    // Live clients and the providers that accepted each.
    std::map<std::uint64_t, ClientPtr> clients GUARDED_BY(mutex);
    std::map<std::uint64_t, std::set<const ProviderImpl*>> accepted GUARDED_BY(mutex);
};

namespace {

using Core = InProcessCameraSystem::Core;

class ProviderImpl final : public Provider {
  public:
    ProviderImpl(std::weak_ptr<Core> core, ProviderSource& source)
        : core_(std::move(core)), source_(source) {}
    [[nodiscard]] ProviderSource& source() const override { return source_; }
    std::optional<Error> addDevice(std::shared_ptr<Device> device) override;

  private:
    std::weak_ptr<Core> core_;
    ProviderSource& source_;
};

class DeviceImpl final : public DeviceBase {
  public:
    DeviceImpl(std::weak_ptr<Core> core, ObjectID id, std::string name, Uuid deviceID,
               std::string legacyID, DeviceSource& source)
        : DeviceBase(id, std::move(name), deviceID, std::move(legacyID), source),
          core_(std::move(core)) {}
    std::optional<Error> addStream(std::shared_ptr<Stream> stream) override;
    [[nodiscard]] std::vector<std::shared_ptr<Stream>> streams() const override;
    [[nodiscard]] const std::weak_ptr<Core>& core() const { return core_; }

  private:
    std::weak_ptr<Core> core_;
};

class StreamImpl final : public StreamBase {
  public:
    StreamImpl(std::weak_ptr<Core> core, ObjectID id, std::string name, Uuid streamID,
               StreamDirection direction, ClockType clockType, StreamSource& source)
        : StreamBase(id, std::move(name), streamID, direction, clockType, source),
          core_(std::move(core)) {}
    [[nodiscard]] const std::weak_ptr<Core>& core() const { return core_; }

    void consumeSampleBuffer(const ClientPtr& client, ConsumeCompletion completion) override {
        if (auto core = core_.lock()) {
            core->consume(*this, client, std::move(completion));
        }
    }
    void notifyScheduledOutputChanged(const ScheduledOutput& output) override {
        if (auto core = core_.lock()) {
            core->notifyScheduledOutput(*this, output);
        }
    }
    void sendSampleBuffer(const SampleBufferPtr& sampleBuffer, std::uint32_t discontinuityFlags,
                          std::uint64_t hostTimeInNanoseconds) override {
        if (auto core = core_.lock()) {
            core->send(*this, sampleBuffer, discontinuityFlags, hostTimeInNanoseconds);
        }
    }

  private:
    std::weak_ptr<Core> core_;
};

class BufferQueueImpl final : public BufferQueue {
  public:
    BufferQueueImpl(std::weak_ptr<Core> core, ObjectID stream, std::uint64_t clientID,
                    std::int32_t capacity)
        : core_(std::move(core)), stream_(stream), clientID_(clientID), capacity_(capacity) {}
    [[nodiscard]] std::int32_t capacity() const override { return capacity_; }
    [[nodiscard]] std::int32_t count() const override {
        auto core = core_.lock();
        return core ? core->count(stream_, clientID_) : 0;
    }
    bool enqueue(SampleBufferPtr sampleBuffer) override {
        auto core = core_.lock();
        return core && core->enqueue(stream_, clientID_, std::move(sampleBuffer));
    }

  private:
    std::weak_ptr<Core> core_;
    const ObjectID stream_;
    const std::uint64_t clientID_;
    const std::int32_t capacity_;
};

class ClientImpl final : public CameraSystemClient {
  public:
    ClientImpl(std::shared_ptr<Core> core, ClientPtr client)
        : core_(std::move(core)), client_(std::move(client)) {}
    ~ClientImpl() override { core_->disconnect(client_); }
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    Status setAllowScreenCaptureDevices(bool) override { return kStatusOK; }
    [[nodiscard]] std::vector<ObjectID> devices() override {
        return core_->visibleDevices(client_->clientID());
    }
    [[nodiscard]] std::optional<std::string> deviceName(ObjectID device) override {
        auto d = core_->visibleDevice(client_->clientID(), device);
        return d ? std::optional<std::string>(d->localizedName()) : std::nullopt;
    }
    [[nodiscard]] std::optional<std::string> deviceModel(ObjectID device) override {
        auto d = core_->visibleDevice(client_->clientID(), device);
        if (!d) {
            return std::nullopt;
        }
        return d->source().deviceProperties({PropertyName::deviceModel}).model;
    }
    [[nodiscard]] std::vector<ObjectID> deviceStreams(ObjectID device) override {
        auto d = core_->visibleDevice(client_->clientID(), device);
        std::vector<ObjectID> ids;
        if (d) {
            for (const auto& s : d->streams()) {
                ids.push_back(static_cast<const StreamImpl&>(*s).objectID());
            }
        }
        return ids;
    }
    [[nodiscard]] std::optional<std::string> streamName(ObjectID stream) override {
        auto s = core_->visibleStream(client_->clientID(), stream);
        return s ? std::optional<std::string>(s->localizedName()) : std::nullopt;
    }
    [[nodiscard]] std::optional<StreamDirection> streamDirection(ObjectID stream) override {
        auto s = core_->visibleStream(client_->clientID(), stream);
        return s ? std::optional<StreamDirection>(s->direction()) : std::nullopt;
    }
    [[nodiscard]] std::optional<StreamProperties> streamProperties(
        ObjectID stream, const PropertySet& requested) override {
        auto s = core_->visibleStream(client_->clientID(), stream);
        if (!s) {
            return std::nullopt;
        }
        return s->source().streamProperties(requested);
    }
    Status copyBufferQueue(ObjectID stream, std::shared_ptr<BufferQueue>& queue) override {
        return core_->copyBufferQueue(client_, stream, queue);
    }
    Status setFrameHandler(ObjectID stream, FrameHandler handler) override {
        return core_->setFrameHandler(client_, stream, std::move(handler));
    }
    Status setScheduledOutputHandler(ObjectID stream,
                                     std::function<void(const ScheduledOutput&)> handler) override {
        return core_->setScheduledOutputHandler(client_, stream, std::move(handler));
    }
    Status startStream(ObjectID device, ObjectID stream) override {
        return core_->startStream(client_, device, stream);
    }
    Status stopStream(ObjectID device, ObjectID stream) override {
        return core_->stopStream(client_, device, stream);
    }

  private:
    std::shared_ptr<Core> core_;
    ClientPtr client_;
};

std::optional<Error> ProviderImpl::addDevice(std::shared_ptr<Device> device) {
    auto core = core_.lock();
    auto impl = std::dynamic_pointer_cast<DeviceImpl>(device);
    if (!core || !impl || impl->core().lock() != core) {
        return Error{kStatusBadObject, "The device does not belong to this camera system"};
    }
    return core->addDevice(this, std::move(impl));
}

std::optional<Error> DeviceImpl::addStream(std::shared_ptr<Stream> stream) {
    auto core = core_.lock();
    auto impl = std::dynamic_pointer_cast<StreamImpl>(stream);
    if (!core || !impl || impl->core().lock() != core) {
        return Error{kStatusBadObject, "The stream does not belong to this camera system"};
    }
    return core->addStream(this, std::move(impl));
}

std::vector<std::shared_ptr<Stream>> DeviceImpl::streams() const {
    auto core = core_.lock();
    return core ? core->streamsOf(this) : std::vector<std::shared_ptr<Stream>>{};
}

}  // namespace

// ---- Core: extension side ----

std::optional<Error> Core::addDevice(const ProviderImpl* provider,
                                     std::shared_ptr<DeviceImpl> device) {
    LockGuard lock(mutex);
    if (addDeviceFailure) {
        return std::exchange(addDeviceFailure, std::nullopt);
    }
    if (deviceProvider.contains(device.get())) {
        return Error{kStatusIllegalOperation, "The device was already added"};
    }
    deviceProvider[device.get()] = provider;
    providerDevices[provider].push_back(std::move(device));
    return std::nullopt;
}

std::optional<Error> Core::addStream(const DeviceImpl* device, std::shared_ptr<StreamImpl> stream) {
    LockGuard lock(mutex);
    if (auto it = addStreamFailures.find(stream->localizedName()); it != addStreamFailures.end()) {
        Error error = std::move(it->second);
        addStreamFailures.erase(it);
        return error;
    }
    if (streamsByID.contains(stream->objectID())) {
        return Error{kStatusIllegalOperation, "The stream was already added"};
    }
    streamDevice[stream->objectID()] = device;
    streamsByID[stream->objectID()] = stream;
    deviceStreams[device].push_back(std::move(stream));
    return std::nullopt;
}

std::vector<std::shared_ptr<Stream>> Core::streamsOf(const DeviceImpl* device) const {
    LockGuard lock(mutex);
    std::vector<std::shared_ptr<Stream>> result;
    if (auto it = deviceStreams.find(device); it != deviceStreams.end()) {
        result.reserve(it->second.size());
        for (const auto& stream : it->second) {
            result.push_back(stream);
        }
    }
    return result;
}

void Core::startService(std::shared_ptr<ProviderImpl> provider) {
    std::vector<ClientPtr> waiting;
    {
        LockGuard lock(mutex);
        if (closed || std::find(startedProviders.begin(), startedProviders.end(), provider) !=
                          startedProviders.end()) {
            return;
        }
        startedProviders.push_back(provider);
        for (const auto& [id, client] : clients) {
            waiting.push_back(client);
        }
    }
    for (const auto& client : waiting) {
        if (!provider->source().connectClient(client)) {
            LockGuard lock(mutex);
            if (clients.contains(client->clientID())) {
                accepted[client->clientID()].insert(provider.get());
            }
        }
    }
}

void Core::consume(const StreamImpl& stream, const ClientPtr& client,
                   ConsumeCompletion completion) {
    std::optional<ConsumeResult> ready;
    {
        LockGuard lock(mutex);
        const bool gone = closed || !client || !clients.contains(client->clientID());
        if (gone) {
            ready = failure(goneError());
        } else if (stream.direction() != StreamDirection::sink) {
            ready = failure(Error{kStatusIllegalOperation, "Not a sink stream"});
        } else {
            PerClient& per = streamClients[stream.objectID()][client->clientID()];
            per.client = client;
            auto delivery = per.sink.consume(std::move(completion));
            if (!delivery) {
                return;  // it waits for a frame
            }
            completion = std::move(delivery->completion);
            ready = std::move(delivery->result);
        }
    }
    post([completion = std::move(completion), result = std::move(*ready)]() mutable {
        completion(std::move(result));
    });
}

void Core::notifyScheduledOutput(const StreamImpl& stream, const ScheduledOutput& output) {
    std::vector<std::function<void(const ScheduledOutput&)>> handlers;
    {
        LockGuard lock(mutex);
        if (auto it = streamClients.find(stream.objectID()); it != streamClients.end()) {
            for (const auto& [id, per] : it->second) {
                if (per.scheduledOutputHandler) {
                    handlers.push_back(per.scheduledOutputHandler);
                }
            }
        }
    }
    for (auto& handler : handlers) {
        post([handler = std::move(handler), output] { handler(output); });
    }
}

void Core::send(const StreamImpl& stream, const SampleBufferPtr& sampleBuffer, std::uint32_t flags,
                std::uint64_t hostTime) {
    if (stream.direction() != StreamDirection::source || !sampleBuffer) {
        return;
    }
    std::vector<std::pair<std::uint64_t, FrameHandler>> receivers;
    {
        LockGuard lock(mutex);
        if (auto it = streamClients.find(stream.objectID()); it != streamClients.end()) {
            for (const auto& [id, per] : it->second) {
                if (per.frameHandler && starts.started(stream.objectID(), id)) {
                    receivers.emplace_back(id, per.frameHandler);
                }
            }
        }
    }
    const ObjectID streamID = stream.objectID();
    for (auto& receiver : receivers) {
        ReceivedFrame frame{sampleBuffer, hostTime, flags};
        post([self = shared_from_this(), streamID, clientID = receiver.first,
              handler = std::move(receiver.second), frame] {
            {
                // A viewer that stopped before the delivery ran no longer gets the frame.
                LockGuard lock(self->mutex);
                auto s = self->streamClients.find(streamID);
                if (s == self->streamClients.end()) {
                    return;
                }
                auto c = s->second.find(clientID);
                if (c == s->second.end() || !self->starts.started(streamID, clientID)) {
                    return;
                }
            }
            handler(frame);
        });
    }
}

// ---- Core: client side ----

bool Core::accept(const ClientPtr& client) {
    std::vector<std::shared_ptr<ProviderImpl>> providers;
    {
        LockGuard lock(mutex);
        clients[client->clientID()] = client;
        providers = startedProviders;
    }
    std::vector<std::shared_ptr<ProviderImpl>> acceptedBy;
    for (const auto& provider : providers) {
        if (provider->source().connectClient(client)) {
            for (const auto& p : acceptedBy) {
                p->source().disconnectClient(client);
            }
            LockGuard lock(mutex);
            clients.erase(client->clientID());
            return false;
        }
        acceptedBy.push_back(provider);
    }
    LockGuard lock(mutex);
    for (const auto& p : acceptedBy) {
        accepted[client->clientID()].insert(p.get());
    }
    return true;
}

void Core::disconnect(const ClientPtr& client) {
    std::vector<std::shared_ptr<StreamImpl>> toStop;
    std::vector<ConsumeCompletion> toFail;
    std::vector<std::shared_ptr<ProviderImpl>> toDisconnect;
    {
        LockGuard lock(mutex);
        if (!clients.erase(client->clientID()) || closed) {
            return;
        }
        for (ObjectID streamID : starts.endAll(client->clientID())) {
            if (auto stream = streamsByID.find(streamID); stream != streamsByID.end()) {
                toStop.push_back(stream->second);
            }
        }
        for (auto& [streamID, perStream] : streamClients) {
            auto it = perStream.find(client->clientID());
            if (it == perStream.end()) {
                continue;
            }
            for (auto& request : it->second.sink.takeWaiting()) {
                toFail.push_back(std::move(request));
            }
            perStream.erase(it);
        }
        const auto& acceptedBy = accepted[client->clientID()];
        for (const auto& provider : startedProviders) {
            if (acceptedBy.contains(provider.get())) {
                toDisconnect.push_back(provider);
            }
        }
        accepted.erase(client->clientID());
    }
    for (const auto& stream : toStop) {
        (void)stream->source().stopStreamFor(client);
    }
    for (auto& request : toFail) {
        post([request = std::move(request)] { request(failure(goneError())); });
    }
    for (const auto& provider : toDisconnect) {
        provider->source().disconnectClient(client);
    }
}

bool Core::deviceVisibleLocked(std::uint64_t clientID, const DeviceImpl* device) const {
    auto p = deviceProvider.find(device);
    if (p == deviceProvider.end()) {
        return false;
    }
    auto a = accepted.find(clientID);
    return a != accepted.end() && a->second.contains(p->second);
}

std::vector<ObjectID> Core::visibleDevices(std::uint64_t clientID) const {
    LockGuard lock(mutex);
    std::vector<ObjectID> ids;
    for (const auto& provider : startedProviders) {
        auto it = providerDevices.find(provider.get());
        if (it == providerDevices.end()) {
            continue;
        }
        for (const auto& device : it->second) {
            if (deviceVisibleLocked(clientID, device.get())) {
                ids.push_back(device->objectID());
            }
        }
    }
    return ids;
}

std::shared_ptr<DeviceImpl> Core::visibleDevice(std::uint64_t clientID, ObjectID id) const {
    LockGuard lock(mutex);
    for (const auto& [provider, devices] : providerDevices) {
        for (const auto& device : devices) {
            if (device->objectID() == id && deviceVisibleLocked(clientID, device.get())) {
                return device;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<StreamImpl> Core::visibleStreamLocked(std::uint64_t clientID, ObjectID id,
                                                      ObjectID* deviceID) const {
    auto s = streamsByID.find(id);
    if (s == streamsByID.end()) {
        return nullptr;
    }
    const DeviceImpl* device = streamDevice.at(id);
    if (!deviceVisibleLocked(clientID, device)) {
        return nullptr;
    }
    if (deviceID) {
        *deviceID = device->objectID();
    }
    return s->second;
}

std::shared_ptr<StreamImpl> Core::visibleStream(std::uint64_t clientID, ObjectID id,
                                                ObjectID* deviceID) const {
    LockGuard lock(mutex);
    return visibleStreamLocked(clientID, id, deviceID);
}

Status Core::copyBufferQueue(const ClientPtr& client, ObjectID streamID,
                             std::shared_ptr<BufferQueue>& queueOut) {
    auto stream = visibleStream(client->clientID(), streamID);
    if (!stream) {
        return kStatusBadObject;
    }
    if (stream->direction() != StreamDirection::sink) {
        return kStatusIllegalOperation;
    }
    // The queue's size is the sink's own answer; asked outside the lock.
    const auto answer =
        stream->source().streamProperties({PropertyName::streamSinkBufferQueueSize});
    const std::int32_t capacity = answer.sinkBufferQueueSize
                                      ? static_cast<std::int32_t>(std::min<std::uint32_t>(
                                            *answer.sinkBufferQueueSize, 1U << 20))
                                      : kDefaultBufferQueueCapacity;
    LockGuard lock(mutex);
    if (!clients.contains(client->clientID())) {
        return kStatusUnavailable;
    }
    PerClient& per = streamClients[streamID][client->clientID()];
    per.client = client;
    if (!per.sink.isOpen()) {
        per.sink.open(capacity);
    }
    queueOut = std::make_shared<BufferQueueImpl>(weak_from_this(), streamID, client->clientID(),
                                                 per.sink.capacity());
    return kStatusOK;
}

Status Core::setFrameHandler(const ClientPtr& client, ObjectID streamID, FrameHandler handler) {
    LockGuard lock(mutex);
    auto stream = visibleStreamLocked(client->clientID(), streamID, nullptr);
    if (!stream) {
        return kStatusBadObject;
    }
    if (stream->direction() != StreamDirection::source) {
        return kStatusIllegalOperation;
    }
    PerClient& per = streamClients[streamID][client->clientID()];
    per.client = client;
    per.frameHandler = std::move(handler);
    return kStatusOK;
}

Status Core::setScheduledOutputHandler(const ClientPtr& client, ObjectID streamID,
                                       std::function<void(const ScheduledOutput&)> handler) {
    LockGuard lock(mutex);
    auto stream = visibleStreamLocked(client->clientID(), streamID, nullptr);
    if (!stream) {
        return kStatusBadObject;
    }
    if (stream->direction() != StreamDirection::sink) {
        return kStatusIllegalOperation;
    }
    PerClient& per = streamClients[streamID][client->clientID()];
    per.client = client;
    per.scheduledOutputHandler = std::move(handler);
    return kStatusOK;
}

Status Core::startStream(const ClientPtr& client, ObjectID deviceID, ObjectID streamID) {
    std::shared_ptr<StreamImpl> stream;
    {
        LockGuard lock(mutex);
        ObjectID owner = 0;
        stream = visibleStreamLocked(client->clientID(), streamID, &owner);
        if (!stream || owner != deviceID) {
            return kStatusBadObject;
        }
        streamClients[streamID][client->clientID()].client = client;
        if (!starts.begin(streamID, client->clientID())) {
            return kStatusOK;  // already started by this client
        }
    }
    const Status status = askToStart(stream->source(), client);
    if (status != kStatusOK) {
        LockGuard lock(mutex);
        starts.end(streamID, client->clientID());
    }
    return status;
}

Status Core::stopStream(const ClientPtr& client, ObjectID deviceID, ObjectID streamID) {
    std::shared_ptr<StreamImpl> stream;
    {
        LockGuard lock(mutex);
        ObjectID owner = 0;
        stream = visibleStreamLocked(client->clientID(), streamID, &owner);
        if (!stream || owner != deviceID) {
            return kStatusBadObject;
        }
        if (!starts.end(streamID, client->clientID())) {
            return kStatusIllegalOperation;  // this client did not start the stream
        }
    }
    return askToStop(stream->source(), client);
}

bool Core::enqueue(ObjectID streamID, std::uint64_t clientID, SampleBufferPtr sampleBuffer) {
    if (!sampleBuffer) {
        return false;
    }
    std::optional<SinkQueue::Delivery> delivery;
    {
        LockGuard lock(mutex);
        auto s = streamClients.find(streamID);
        if (closed || s == streamClients.end()) {
            return false;
        }
        auto c = s->second.find(clientID);
        if (c == s->second.end() || !c->second.sink.isOpen()) {
            return false;  // the client is gone: the queue is closed
        }
        PerClient& per = c->second;
        if (per.sink.full()) {
            return false;
        }
        (void)per.sink.enqueue(per.nextSequenceNumber++, std::move(sampleBuffer), delivery);
    }
    if (delivery) {
        post([delivery = std::move(*delivery)]() mutable {
            delivery.completion(std::move(delivery.result));
        });
    }
    return true;
}

std::int32_t Core::count(ObjectID streamID, std::uint64_t clientID) const {
    LockGuard lock(mutex);
    auto s = streamClients.find(streamID);
    if (s == streamClients.end()) {
        return 0;
    }
    auto c = s->second.find(clientID);
    return c == s->second.end() ? 0 : c->second.sink.count();
}

// ---- InProcessCameraSystem ----

InProcessCameraSystem::InProcessCameraSystem(std::shared_ptr<dispatch::Queue> frameworkQueue)
    : core_(std::make_shared<Core>(std::move(frameworkQueue))) {}

InProcessCameraSystem::~InProcessCameraSystem() {
    // Clients that outlive the system go quiet: the extension's sources may be gone too.
    LockGuard lock(core_->mutex);
    core_->closed = true;
}

std::shared_ptr<Provider> InProcessCameraSystem::makeProvider(ProviderSource& source) {
    return std::make_shared<ProviderImpl>(core_, source);
}

std::shared_ptr<Device> InProcessCameraSystem::makeDevice(std::string localizedName, Uuid deviceID,
                                                          std::string legacyDeviceID,
                                                          DeviceSource& source) {
    return std::make_shared<DeviceImpl>(core_, core_->takeObjectID(), std::move(localizedName),
                                        deviceID, std::move(legacyDeviceID), source);
}

std::shared_ptr<Stream> InProcessCameraSystem::makeStream(std::string localizedName, Uuid streamID,
                                                          StreamDirection direction,
                                                          ClockType clockType,
                                                          StreamSource& source) {
    return std::make_shared<StreamImpl>(core_, core_->takeObjectID(), std::move(localizedName),
                                        streamID, direction, clockType, source);
}

void InProcessCameraSystem::startService(std::shared_ptr<Provider> provider) {
    auto impl = std::dynamic_pointer_cast<ProviderImpl>(std::move(provider));
    if (impl) {
        core_->startService(std::move(impl));
    }
}

std::shared_ptr<CameraSystemClient> InProcessCameraSystem::connect(std::string signingIdentifier) {
    std::uint64_t id = 0;
    {
        LockGuard lock(core_->mutex);
        id = core_->nextClientID++;
    }
    auto client = std::make_shared<const Client>(id, std::move(signingIdentifier));
    if (!core_->accept(client)) {
        return nullptr;
    }
    return std::make_shared<ClientImpl>(core_, std::move(client));
}

void InProcessCameraSystem::failNextAddDevice(Error error) {
    LockGuard lock(core_->mutex);
    core_->addDeviceFailure = std::move(error);
}

void InProcessCameraSystem::failNextAddStream(std::string streamName, Error error) {
    LockGuard lock(core_->mutex);
    core_->addStreamFailures[std::move(streamName)] = std::move(error);
}

void InProcessCameraSystem::failPendingConsumeRequests(ObjectID stream, Error error) {
    std::vector<ConsumeCompletion> failing;
    {
        LockGuard lock(core_->mutex);
        if (auto it = core_->streamClients.find(stream); it != core_->streamClients.end()) {
            for (auto& [id, per] : it->second) {
                for (auto& request : per.sink.takeWaiting()) {
                    failing.push_back(std::move(request));
                }
            }
        }
    }
    for (auto& request : failing) {
        core_->post([request = std::move(request), error] { request(failure(error)); });
    }
}

bool InProcessCameraSystem::serviceStarted() const {
    LockGuard lock(core_->mutex);
    return !core_->startedProviders.empty();
}

std::size_t InProcessCameraSystem::pendingConsumeRequests(ObjectID stream) const {
    LockGuard lock(core_->mutex);
    std::size_t n = 0;
    if (auto it = core_->streamClients.find(stream); it != core_->streamClients.end()) {
        for (const auto& [id, per] : it->second) {
            n += per.sink.waitingRequests();
        }
    }
    return n;
}

std::size_t InProcessCameraSystem::runningClientCount(ObjectID stream) const {
    LockGuard lock(core_->mutex);
    return core_->starts.count(stream);
}

}  // namespace corvane::cmio
