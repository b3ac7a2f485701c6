#include "platform/cmio/socket/client.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/buffer_cache.h"
#include "platform/cmio/socket/transport.h"
#include "platform/cmio/socket/wire.h"

namespace corvane::cmio::socket {

namespace {

// Writes to the socket for every thread of the client, frame releases included (they come
// from whichever thread drops a frame's last reference, possibly after the link is gone).
class Sender {
  public:
    explicit Sender(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    bool send(const wire::Message& message, std::span<const int> fds = {},
              bool nonBlocking = false) {
        const std::vector<std::uint8_t> packet = wire::encode(message, fds.size());
        if (packet.empty()) {
            return false;
        }
        LockGuard lock(mutex_);
        return sendPacket(fd_.get(), packet, fds, nonBlocking) == SendStatus::sent;
    }

  private:
    Mutex mutex_;
    const UniqueFd fd_;
};

constexpr std::size_t kMaxViewerBuffers = 32;

struct InFlight {
    ObjectID stream = 0;
    SampleBufferPtr sample;
};

}  // namespace

// One connection. Its state is shared with the reader thread, which may outlive the handle
// for as long as a handler it is running takes.
class SocketCameraSystemClient::Link {
  public:
    struct State {
        State(std::shared_ptr<Sender> s, log::Logger l) : sender(std::move(s)), log(std::move(l)) {}
        const std::shared_ptr<Sender> sender;
        const log::Logger log;

        Mutex mutex;
        std::condition_variable_any changed;
        bool alive GUARDED_BY(mutex) = true;
        std::optional<wire::Catalog> catalog GUARDED_BY(mutex);
        std::optional<wire::Refusal> refusal GUARDED_BY(mutex);  // why the daemon turned us away
        std::uint32_t nextRequest GUARDED_BY(mutex) = 1;
        std::map<std::uint32_t, std::optional<wire::Message>> replies GUARDED_BY(mutex);
        std::map<ObjectID, std::shared_ptr<FrameHandler>> frameHandlers GUARDED_BY(mutex);
        std::map<ObjectID, std::shared_ptr<std::function<void(const ScheduledOutput&)>>>
            scheduledHandlers GUARDED_BY(mutex);
        // Feeding.
        std::uint64_t nextSequence GUARDED_BY(mutex) = 1;
        std::map<std::uint64_t, InFlight> inFlight GUARDED_BY(mutex);
        std::map<ObjectID, std::int32_t> queued GUARDED_BY(mutex);
        std::set<std::uint64_t> knownBuffers GUARDED_BY(mutex);
        // Viewing: the daemon's buffers mapped here.
        BufferCache viewerBuffers{kMaxViewerBuffers};  // reader only

        void readLoop();
        bool dispatch(wire::Message& message, std::vector<UniqueFd>& fds);
        void end(std::string_view reason);
    };

    Link(std::shared_ptr<State> state) : state_(std::move(state)) {
        reader_ = std::thread([s = state_] { s->readLoop(); });
    }
    ~Link() {
        ::shutdown(state_->sender->fd(), SHUT_RDWR);
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // a handler dropped the last reference; the state lives on
        } else {
            reader_.join();
        }
    }

    [[nodiscard]] State& state() const { return *state_; }
    [[nodiscard]] bool alive() const {
        LockGuard lock(state_->mutex);
        return state_->alive;
    }
    [[nodiscard]] wire::Catalog catalog() const {
        LockGuard lock(state_->mutex);
        return state_->catalog.value_or(wire::Catalog{});
    }
    [[nodiscard]] std::optional<wire::Refusal> refusal() const {
        LockGuard lock(state_->mutex);
        return state_->refusal;
    }

    // Sends the request made for a fresh request ID and waits for its answer.
    template <class Make>
    std::optional<wire::Message> call(Make make, std::chrono::milliseconds timeout) {
        State& s = *state_;
        std::uint32_t id;
        {
            LockGuard lock(s.mutex);
            if (!s.alive) {
                return std::nullopt;
            }
            id = s.nextRequest++;
            s.replies[id];
        }
        std::optional<wire::Message> answer;
        if (s.sender->send(make(id))) {
            LockGuard lock(s.mutex);
            s.changed.wait_for(s.mutex, timeout, [&]() REQUIRES(s.mutex) {
                return !s.alive || s.replies[id].has_value();
            });
            answer = std::move(s.replies[id]);
        }
        LockGuard lock(s.mutex);
        s.replies.erase(id);
        return answer;
    }

    bool waitForCatalog(std::chrono::milliseconds timeout) {
        State& s = *state_;
        // A daemon that turns us away may close before the hello goes out; the reason it
        // sent is read all the same, and the failed send ends the link like the close.
        (void)s.sender->send(wire::Hello{});
        LockGuard lock(s.mutex);
        return s.changed.wait_for(s.mutex, timeout, [&]() REQUIRES(s.mutex) {
            return !s.alive || s.catalog.has_value();
        }) && s.alive;
    }

    bool enqueue(ObjectID stream, std::int32_t capacity, std::size_t maxInFlight,
                 SampleBufferPtr sample);

  private:
    std::shared_ptr<State> state_;
    std::thread reader_;
};

namespace {

std::optional<wire::CatalogDevice> findDevice(const wire::Catalog& c, ObjectID id) {
    for (const auto& d : c.devices) {
        if (d.id == id) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<wire::CatalogStream> findStream(const wire::Catalog& c, ObjectID id) {
    for (const auto& d : c.devices) {
        for (const auto& s : d.streams) {
            if (s.id == id) {
                return s;
            }
        }
    }
    return std::nullopt;
}

// A catalog entry on a live link; none when the daemon cannot be reached or has no such object.
template <class Find>
auto lookUp(const std::shared_ptr<SocketCameraSystemClient::Link>& link, ObjectID id, Find find)
    -> decltype(find(link->catalog(), id)) {
    if (!link) {
        return std::nullopt;
    }
    return find(link->catalog(), id);
}

class SocketBufferQueue final : public BufferQueue {
  public:
    SocketBufferQueue(std::shared_ptr<SocketCameraSystemClient::Link> link, ObjectID stream,
                      std::int32_t capacity, std::size_t maxInFlight)
        : link_(std::move(link)), stream_(stream), capacity_(capacity), maxInFlight_(maxInFlight) {}
    [[nodiscard]] std::int32_t capacity() const override { return capacity_; }
    [[nodiscard]] std::int32_t count() const override {
        auto& s = link_->state();
        LockGuard lock(s.mutex);
        auto it = s.queued.find(stream_);
        return it == s.queued.end() ? 0 : it->second;
    }
    bool enqueue(SampleBufferPtr sampleBuffer) override {
        return link_->enqueue(stream_, capacity_, maxInFlight_, std::move(sampleBuffer));
    }
    [[nodiscard]] bool closed() const override { return !link_->alive(); }

  private:
    std::shared_ptr<SocketCameraSystemClient::Link> link_;
    const ObjectID stream_;
    const std::int32_t capacity_;
    const std::size_t maxInFlight_;
};

}  // namespace

bool SocketCameraSystemClient::Link::enqueue(ObjectID stream, std::int32_t capacity,
                                             std::size_t maxInFlight, SampleBufferPtr sample) {
    if (!sample || !sample->imageBuffer()) {
        return false;
    }
    const media::PixelBuffer& image = *sample->imageBuffer();
    wire::EnqueueFrame m;
    m.stream = stream;
    m.bufferId = image.id();
    m.image = {image.width(), image.height(), static_cast<std::uint32_t>(image.bytesPerRow()),
               image.pixelFormat()};
    m.dataReady = sample->dataReady();
    m.timing = sample->timing();
    // Only sealed shared buffers can cross; anything else would need a copy.
    if (!image.isShareable() || !wire::plausibleImage(m.image)) {
        return false;
    }
    State& s = *state_;
    LockGuard lock(s.mutex);
    std::int32_t& queued = s.queued[stream];
    if (!s.alive || queued >= capacity || s.inFlight.size() >= maxInFlight) {
        return false;
    }
    m.sequence = s.nextSequence++;
    const bool known = s.knownBuffers.contains(m.bufferId);
    const int fd = image.memfd();
    // Never blocks: a daemon that does not keep up costs this frame, not the caller's time.
    if (!s.sender->send(m, known ? std::span<const int>{} : std::span<const int>(&fd, 1), true)) {
        return false;
    }
    s.knownBuffers.insert(m.bufferId);
    ++queued;
    s.inFlight.emplace(m.sequence, InFlight{stream, std::move(sample)});
    return true;
}

void SocketCameraSystemClient::Link::State::end(std::string_view reason) {
    if (!reason.empty()) {
        log.error("camera system connection closed: %{public}s", reason);
    }
    std::map<std::uint64_t, InFlight> dropped;
    {
        LockGuard lock(mutex);
        alive = false;
        dropped.swap(inFlight);
    }
    changed.notify_all();
    ::shutdown(sender->fd(), SHUT_RDWR);
}

void SocketCameraSystemClient::Link::State::readLoop() {
    for (;;) {
        Packet packet;
        ReceiveStatus status = receivePacket(sender->fd(), wire::kMaxPacketSize, packet, false);
        if (status == ReceiveStatus::closed) {
            // A daemon that closed with our hello unread resets the connection, and the
            // kernel reports that before the last packets it sent (a refusal); they are
            // still there to read once the reset has been reported.
            packet = {};
            status = receivePacket(sender->fd(), wire::kMaxPacketSize, packet, true);
        }
        if (status != ReceiveStatus::packet) {
            end({});
            break;
        }
        if (packet.truncated || packet.controlTruncated || packet.foreignControl) {
            end("malformed packet from the camera system");
            break;
        }
        wire::Decoded decoded = wire::decode(packet.bytes, packet.descriptors.size());
        if (!decoded.message) {
            end(wire::describe(decoded.error));
            break;
        }
        if (wire::isClientMessage(wire::typeOf(*decoded.message))) {
            end("client message from the camera system");
            break;
        }
        if (!dispatch(*decoded.message, packet.descriptors)) {
            break;
        }
    }
    viewerBuffers.clear();
}

bool SocketCameraSystemClient::Link::State::dispatch(wire::Message& message,
                                                     std::vector<UniqueFd>& fds) {
    auto reply = [&](std::uint32_t id) {
        {
            LockGuard lock(mutex);
            auto it = replies.find(id);
            if (it != replies.end()) {
                it->second = std::move(message);
            }
        }
        changed.notify_all();
    };
    if (auto* refused = std::get_if<wire::Refusal>(&message)) {
        {
            LockGuard lock(mutex);
            refusal = *refused;
        }
        end({});  // not a fault of the link: the caller says what it means
        return false;
    }
    if (auto* m = std::get_if<wire::Catalog>(&message)) {
        {
            LockGuard lock(mutex);
            catalog = std::move(*m);
        }
        changed.notify_all();
    } else if (auto* status = std::get_if<wire::StatusReply>(&message)) {
        reply(status->requestId);
    } else if (auto* props = std::get_if<wire::StreamPropertiesReply>(&message)) {
        reply(props->requestId);
    } else if (auto* queue = std::get_if<wire::BufferQueueReply>(&message)) {
        reply(queue->requestId);
    } else if (auto* consumed = std::get_if<wire::FrameConsumed>(&message)) {
        LockGuard lock(mutex);
        if (auto it = inFlight.find(consumed->sequence); it != inFlight.end()) {
            auto& n = queued[it->second.stream];
            n = n > 0 ? n - 1 : 0;
        }
    } else if (auto* released = std::get_if<wire::FrameReleased>(&message)) {
        SampleBufferPtr last;  // its buffer goes back to the pool outside the lock
        LockGuard lock(mutex);
        if (auto it = inFlight.find(released->sequence); it != inFlight.end()) {
            last = std::move(it->second.sample);
            inFlight.erase(it);
        }
    } else if (auto* forgotten = std::get_if<wire::BufferForgotten>(&message)) {
        LockGuard lock(mutex);
        knownBuffers.erase(forgotten->bufferId);
    } else if (auto* notice = std::get_if<wire::ScheduledOutputNotice>(&message)) {
        std::shared_ptr<std::function<void(const ScheduledOutput&)>> handler;
        {
            LockGuard lock(mutex);
            if (auto it = scheduledHandlers.find(notice->stream); it != scheduledHandlers.end()) {
                handler = it->second;
            }
        }
        if (handler && *handler) {
            (*handler)(notice->output);
        }
    } else if (auto* forget = std::get_if<wire::ForgetBuffer>(&message)) {
        viewerBuffers.forget(forget->bufferKey);
    } else if (auto* frame = std::get_if<wire::OutputFrame>(&message)) {
        BufferCache::Taken taken = viewerBuffers.take(
            frame->bufferKey, fds.empty() ? UniqueFd{} : std::move(fds.front()), frame->image);
        if (!taken.buffer) {
            end(taken.error);
            return false;
        }
        if (taken.evicted) {
            // The daemon tells us to forget buffers long before this many.
            end("too many frame buffers at once");
            return false;
        }
        std::shared_ptr<media::PixelBuffer> buffer = std::move(taken.buffer);
        const media::VideoFormatDescription format{frame->image.pixelFormat, frame->image.width,
                                                   frame->image.height};
        const std::uint64_t frameId = frame->frameId;
        SampleBufferPtr sample(
            new media::SampleBuffer(std::move(buffer), frame->dataReady, format, frame->timing),
            [sender = sender, frameId](const media::SampleBuffer* p) {
                delete p;
                sender->send(wire::FrameDone{frameId});
            });
        std::shared_ptr<FrameHandler> handler;
        {
            LockGuard lock(mutex);
            if (auto it = frameHandlers.find(frame->stream); it != frameHandlers.end()) {
                handler = it->second;
            }
        }
        if (handler && *handler) {
            (*handler)(ReceivedFrame{std::move(sample), frame->hostTimeInNanoseconds,
                                     frame->discontinuityFlags});
        }
    }
    return true;
}

// ---- SocketCameraSystemClient ----------------------------------------------------------------

SocketCameraSystemClient::SocketCameraSystemClient(ClientOptions options)
    : options_(std::move(options)) {}

SocketCameraSystemClient::~SocketCameraSystemClient() = default;

std::shared_ptr<SocketCameraSystemClient::Link> SocketCameraSystemClient::link() {
    LockGuard lock(mutex_);
    if (link_ && link_->alive()) {
        return link_;
    }
    link_.reset();
    UniqueFd fd = connectTo(options_.socketPath);
    if (!fd) {
        return nullptr;
    }
    auto sink = options_.logSink ? options_.logSink : log::makeSystemSink();
    auto state =
        std::make_shared<Link::State>(std::make_shared<Sender>(std::move(fd)),
                                      log::Logger(sink, kAppBundleIdentifier, "CameraSystem"));
    auto link = std::make_shared<Link>(std::move(state));
    if (!link->waitForCatalog(options_.replyTimeout)) {
        refusal_ = link->refusal();
        return nullptr;
    }
    refusal_.reset();
    link_ = link;
    return link_;
}

std::optional<wire::Refusal> SocketCameraSystemClient::refusal() const {
    LockGuard lock(mutex_);
    return refusal_;
}

bool SocketCameraSystemClient::connected() const {
    LockGuard lock(mutex_);
    return link_ && link_->alive();
}

Status SocketCameraSystemClient::setAllowScreenCaptureDevices(bool) {
    return kStatusOK;
}

std::vector<ObjectID> SocketCameraSystemClient::devices() {
    std::vector<ObjectID> out;
    if (auto l = link()) {
        for (const auto& d : l->catalog().devices) {
            out.push_back(d.id);
        }
    }
    return out;
}

std::optional<std::string> SocketCameraSystemClient::deviceName(ObjectID device) {
    auto d = lookUp(link(), device, findDevice);
    return d ? std::optional<std::string>(d->name) : std::nullopt;
}

std::optional<std::string> SocketCameraSystemClient::deviceModel(ObjectID device) {
    auto d = lookUp(link(), device, findDevice);
    return d ? d->model : std::nullopt;
}

std::vector<ObjectID> SocketCameraSystemClient::deviceStreams(ObjectID device) {
    std::vector<ObjectID> out;
    if (auto d = lookUp(link(), device, findDevice)) {
        for (const auto& s : d->streams) {
            out.push_back(s.id);
        }
    }
    return out;
}

std::optional<std::string> SocketCameraSystemClient::streamName(ObjectID stream) {
    auto s = lookUp(link(), stream, findStream);
    return s ? std::optional<std::string>(s->name) : std::nullopt;
}

std::optional<StreamDirection> SocketCameraSystemClient::streamDirection(ObjectID stream) {
    auto s = lookUp(link(), stream, findStream);
    return s ? std::optional<StreamDirection>(s->direction) : std::nullopt;
}

std::optional<StreamProperties> SocketCameraSystemClient::streamProperties(
    ObjectID stream, const PropertySet& requested) {
    auto l = link();
    if (!l) {
        return std::nullopt;
    }
    auto answer = l->call(
        [&](std::uint32_t id) {
            return wire::GetStreamProperties{id, stream, wire::toMask(requested)};
        },
        options_.replyTimeout);
    auto* reply = answer ? std::get_if<wire::StreamPropertiesReply>(&*answer) : nullptr;
    if (!reply || reply->status != kStatusOK) {
        return std::nullopt;
    }
    return reply->properties;
}

Status SocketCameraSystemClient::copyBufferQueue(ObjectID stream,
                                                 std::shared_ptr<BufferQueue>& queue) {
    auto l = link();
    if (!l) {
        return kStatusUnavailable;
    }
    auto answer = l->call(
        [&](std::uint32_t id) {
            return wire::OpenBufferQueue{id, stream};
        },
        options_.replyTimeout);
    auto* reply = answer ? std::get_if<wire::BufferQueueReply>(&*answer) : nullptr;
    if (!reply) {
        return kStatusUnavailable;
    }
    if (reply->status != kStatusOK) {
        return reply->status;
    }
    {
        LockGuard lock(l->state().mutex);
        l->state().queued[stream] = 0;  // the daemon emptied the queue when it opened it
    }
    queue =
        std::make_shared<SocketBufferQueue>(l, stream, reply->capacity, options_.maxFramesInFlight);
    return kStatusOK;
}

Status SocketCameraSystemClient::setFrameHandler(ObjectID stream, FrameHandler handler) {
    auto l = link();
    if (!l) {
        return kStatusUnavailable;
    }
    auto s = findStream(l->catalog(), stream);
    if (!s) {
        return kStatusBadObject;
    }
    if (s->direction != StreamDirection::source) {
        return kStatusIllegalOperation;
    }
    LockGuard lock(l->state().mutex);
    l->state().frameHandlers[stream] = std::make_shared<FrameHandler>(std::move(handler));
    return kStatusOK;
}

Status SocketCameraSystemClient::setScheduledOutputHandler(
    ObjectID stream, std::function<void(const ScheduledOutput&)> handler) {
    auto l = link();
    if (!l) {
        return kStatusUnavailable;
    }
    auto s = findStream(l->catalog(), stream);
    if (!s) {
        return kStatusBadObject;
    }
    if (s->direction != StreamDirection::sink) {
        return kStatusIllegalOperation;
    }
    LockGuard lock(l->state().mutex);
    l->state().scheduledHandlers[stream] =
        std::make_shared<std::function<void(const ScheduledOutput&)>>(std::move(handler));
    return kStatusOK;
}

Status SocketCameraSystemClient::startStream(ObjectID device, ObjectID stream) {
    auto l = link();
    if (!l) {
        return kStatusUnavailable;
    }
    auto answer = l->call(
        [&](std::uint32_t id) {
            return wire::StartStream{id, device, stream};
        },
        options_.replyTimeout);
    auto* reply = answer ? std::get_if<wire::StatusReply>(&*answer) : nullptr;
    return reply ? reply->status : kStatusUnavailable;
}

Status SocketCameraSystemClient::stopStream(ObjectID device, ObjectID stream) {
    auto l = link();
    if (!l) {
        return kStatusUnavailable;
    }
    auto answer = l->call(
        [&](std::uint32_t id) {
            return wire::StopStream{id, device, stream};
        },
        options_.replyTimeout);
    auto* reply = answer ? std::get_if<wire::StatusReply>(&*answer) : nullptr;
    return reply ? reply->status : kStatusUnavailable;
}

}  // namespace corvane::cmio::socket
