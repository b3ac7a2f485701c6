#include "platform/cmio/socket/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/base/thread_annotations.h"
#include "platform/cmio/client.h"
#include "platform/cmio/core/output_watchers.h"
#include "platform/cmio/core/sink_queue.h"
#include "platform/cmio/object_base.h"
#include "platform/cmio/socket/buffer_cache.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/cmio/socket/transport.h"
#include "platform/cmio/socket/wire.h"
#include "platform/dispatch/clock.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane::cmio::socket {

namespace {

// Buffers of one feeder that stay mapped here, and buffers one viewer is told to keep.
constexpr std::size_t kImportedBufferLimit = 16;
constexpr std::size_t kViewerBufferLimit = 16;
constexpr std::size_t kForgottenMemory = 64;
constexpr std::size_t kBacklogLimit = 256;
constexpr std::size_t kCopyPoolThreshold = 6;
constexpr int kSweepIntervalMs = 100;

ConsumeResult goneResult() {
    return ConsumeResult{
        {}, 0, 0, false, Error{kStatusUnavailable, "The client is no longer connected"}};
}

// A sink that does not answer its queue size gets a queue of one.
constexpr std::int32_t kDefaultQueueCapacity = 1;

class ServerStream;
class ServerDevice;

class ServerProvider final : public Provider {
  public:
    explicit ServerProvider(ProviderSource& source) : source_(source) {}
    [[nodiscard]] ProviderSource& source() const override { return source_; }
    std::optional<Error> addDevice(std::shared_ptr<Device> device) override {
        if (!device) {
            return Error{kStatusParameterError, "no device"};
        }
        LockGuard lock(mutex_);
        devices_.push_back(std::move(device));
        return std::nullopt;
    }
    [[nodiscard]] std::vector<std::shared_ptr<Device>> devices() const {
        LockGuard lock(mutex_);
        return devices_;
    }

  private:
    ProviderSource& source_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_ GUARDED_BY(mutex_);
};

}  // namespace

// Everything the service thread owns, plus the job list through which other threads reach it.
class SocketCameraServer::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(UniqueFd listener, ServerOptions options)
        : options_(std::move(options)),
          clock_(options_.clock ? *options_.clock : dispatch::MonotonicClock::shared()),
          log_(options_.logSink, extensionIdentifier(), "CameraSystem"),
          listener_(std::move(listener)) {}
    ~Core() { stop(); }

    ObjectID nextObjectID() { return nextObjectID_.fetch_add(1, std::memory_order_relaxed); }

    void start(std::shared_ptr<Provider> provider);
    void stop();
    // Runs `job` on the service thread; dropped once the service has stopped.
    void post(std::function<void()> job);

    ServerCounters counters() const {
        return {connectionCount_.load(), framesForwarded_.load(), framesSkipped_.load()};
    }

    // Called on the service thread through post().
    void consume(ObjectID stream, ClientPtr client, ConsumeCompletion completion);
    void notifyScheduledOutput(ObjectID stream, ScheduledOutput output);
    void send(ObjectID stream, SampleBufferPtr sample, std::uint32_t flags, std::uint64_t hostTime);

    const log::Logger& log() const { return log_; }

    // In-process watchers of the output stream; any thread. watchOutput runs the stream's
    // start on the service thread and waits for it (null when it cannot be watched).
    using OutputWatch = std::pair<std::shared_ptr<OutputWatchers::Entry>, ObjectID>;
    OutputWatch watchOutput(FrameHandler handler);
    void unwatchOutput(std::shared_ptr<OutputWatchers::Entry> entry, ObjectID stream);

  private:
    // What a connection that feeds a sink stream keeps: its queues, its buffers mapped here
    // (most recent last) and the ids dropped since, and its sequence numbers.
    struct FeederLink {
        std::map<ObjectID, SinkQueue> sinks;
        BufferCache imported{kImportedBufferLimit};
        std::deque<std::uint64_t> forgotten;
        bool anySequence = false;
        std::uint64_t lastSequence = 0;
    };
    // What a connection that watches the output stream keeps: the frames it has not
    // finished, the buffers it has mapped (oldest first), since when it cannot take frames.
    struct ViewerLink {
        std::map<std::uint64_t, SampleBufferPtr> unacknowledged;
        std::deque<std::uint64_t> knownKeys;
        std::uint64_t stalledSince = 0;
    };
    struct Connection {
        std::uint64_t id = 0;
        UniqueFd fd;
        ClientPtr client;
        // The process verified at accept; for the host, every message must come from it.
        pid_t peerPid = 0;
        bool isHost = false;
        bool greeted = false;
        std::uint64_t acceptedAt = 0;
        std::set<ObjectID> started;
        FeederLink feeder;
        ViewerLink viewer;
        std::deque<std::vector<std::uint8_t>> backlog;
        // Messages of this loop turn, sent together at its end (or before a frame).
        std::vector<std::vector<std::uint8_t>> outbox;
        bool writeWatched = false;
        // Not woken by its messages: set while it holds frames, whose acknowledgements are
        // then read at the start of the next loop turn instead of costing a turn each.
        bool ackDeferred = false;
        bool closed = false;
    };

    void run();
    void drainJobs();
    void acceptClients();
    void readFrom(Connection& c);
    void flushBacklog(Connection& c);
    void sweep();
    // Ends a connection; `reason` non-empty logs one error line.
    void close(std::uint64_t id, std::string_view reason);
    void handle(Connection& c, wire::Message& message, std::vector<UniqueFd>& fds);
    void handleEnqueue(Connection& c, wire::EnqueueFrame& m, std::vector<UniqueFd>& fds);
    bool sendControl(Connection& c, const wire::Message& message);
    // Sends what the turn queued for `c`; false when the socket failed. `mayClose` false:
    // what does not go at once is dropped rather than kept (the connection is closing).
    bool flushOutbox(Connection& c, bool mayClose = true);
    void flushOutboxes();
    void sendFrame(Connection& c, ObjectID stream, const SampleBufferPtr& sample,
                   std::uint32_t flags, std::uint64_t hostTime);
    void setWriteWatch(Connection& c, bool on);
    void setAckDeferred(Connection& c, bool on);
    void letGoOfHeldFrames(Connection& c);
    void watch(Connection& c);
    void readDeferred();
    void deliver(Connection& c, SinkQueue::Delivery delivery);

    wire::Catalog catalog() const;
    std::shared_ptr<ServerStream> findStream(ObjectID stream) const;
    std::shared_ptr<ServerStream> findStream(ObjectID device, ObjectID stream) const;
    Connection* find(std::uint64_t id) {
        auto it = connections_.find(id);
        return it == connections_.end() ? nullptr : it->second.get();
    }
    SampleBufferPtr shareable(const SampleBufferPtr& sample);

    const ServerOptions options_;
    const dispatch::Clock& clock_;
    const log::Logger log_;
    UniqueFd listener_;
    UniqueFd epoll_;
    UniqueFd wake_;
    std::thread thread_ GUARDED_BY(jobsMutex_);
    std::atomic<ObjectID> nextObjectID_{2};  // 1 is the system object
    std::atomic<bool> started_{false};
    std::atomic<std::thread::id> serviceThread_{};
    std::atomic<std::size_t> connectionCount_{0};
    std::atomic<std::size_t> framesForwarded_{0};
    std::atomic<std::size_t> framesSkipped_{0};

    Mutex jobsMutex_;
    std::vector<std::function<void()>> jobs_ GUARDED_BY(jobsMutex_);
    bool stopping_ GUARDED_BY(jobsMutex_) = false;

    // Service thread only.
    std::shared_ptr<ServerProvider> provider_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t nextConnectionID_ = 1;
    std::uint64_t nextFrameID_ = 1;
    std::vector<ConsumeCompletion> parked_;
    std::vector<std::uint64_t> outboxed_;  // connections with queued messages
    // Closed connections live until the end of the loop turn, so that code still holding a
    // reference to one finds it marked closed instead of freed.
    std::vector<std::unique_ptr<Connection>> graveyard_;
    std::shared_ptr<media::PixelBufferPool> copyPool_;
    // The output stream's in-process watchers (any thread).
    OutputWatchers watchers_;
};

namespace {

class ServerDevice final : public DeviceBase {
  public:
    using DeviceBase::DeviceBase;
    std::optional<Error> addStream(std::shared_ptr<Stream> stream) override;
    [[nodiscard]] std::vector<std::shared_ptr<Stream>> streams() const override {
        LockGuard lock(mutex_);
        return streams_;
    }

  private:
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(mutex_);
};

class ServerStream final : public StreamBase {
  public:
    ServerStream(std::weak_ptr<SocketCameraServer::Core> core, ObjectID objectID, std::string name,
                 Uuid streamID, StreamDirection direction, ClockType clockType,
                 StreamSource& source)
        : StreamBase(objectID, std::move(name), streamID, direction, clockType, source),
          core_(std::move(core)) {}

    void consumeSampleBuffer(const ClientPtr& client, ConsumeCompletion completion) override {
        auto core = core_.lock();
        if (!core || direction() != StreamDirection::sink || !client) {
            completion(ConsumeResult{
                {}, 0, 0, false, Error{kStatusIllegalOperation, "not a sink stream"}});
            return;
        }
        core->post([core = core.get(), id = objectID(), client,
                    completion = std::move(completion)]() mutable {
            core->consume(id, std::move(client), std::move(completion));
        });
    }
    void notifyScheduledOutputChanged(const ScheduledOutput& output) override {
        if (auto core = core_.lock()) {
            core->post([core = core.get(), id = objectID(), output] {
                core->notifyScheduledOutput(id, output);
            });
        }
    }
    void sendSampleBuffer(const SampleBufferPtr& sample, std::uint32_t flags,
                          std::uint64_t hostTime) override {
        if (direction() != StreamDirection::source || !sample) {
            return;
        }
        if (auto core = core_.lock()) {
            core->post([core = core.get(), id = objectID(), sample, flags, hostTime] {
                core->send(id, sample, flags, hostTime);
            });
        }
    }

  private:
    std::weak_ptr<SocketCameraServer::Core> core_;
};

std::optional<Error> ServerDevice::addStream(std::shared_ptr<Stream> stream) {
    if (!std::dynamic_pointer_cast<ServerStream>(stream)) {
        return Error{kStatusParameterError, "stream was not made by this camera system"};
    }
    LockGuard lock(mutex_);
    streams_.push_back(std::move(stream));
    return std::nullopt;
}

}  // namespace

// ---- lifecycle -----------------------------------------------------------------------------

void SocketCameraServer::Core::start(std::shared_ptr<Provider> provider) {
    auto ours = std::dynamic_pointer_cast<ServerProvider>(provider);
    if (!ours || started_.exchange(true)) {
        log_.error("startService: provider missing, foreign, or service already started");
        return;
    }
    provider_ = std::move(ours);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_ || !listener_) {
        log_.error("startService: no event loop or listening socket");
        return;
    }
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
    // On the listener too, so that what a client sends before we accept it (its hello)
    // carries its sender as well.
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // 0: the listener, 1: the wake-up, others: connection ids + 1
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
    ev.data.u64 = 1;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    // Under the lock: stop() may come from another thread (a signal's), which must see it.
    LockGuard lock(jobsMutex_);
    thread_ = std::thread([this] { run(); });
}

void SocketCameraServer::Core::stop() {
    std::thread worker;
    {
        LockGuard lock(jobsMutex_);
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            // The last reference went on the service thread itself; the loop ends on its own.
            stopping_ = true;
            thread_.detach();
            return;
        }
        if (stopping_) {
            return;
        }
        stopping_ = true;
        worker = std::move(thread_);
    }
    if (wake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
    }
    if (worker.joinable()) {
        worker.join();
    }
}

void SocketCameraServer::Core::post(std::function<void()> job) {
    {
        LockGuard lock(jobsMutex_);
        if (stopping_) {
            return;  // `job` is destroyed outside the lock, below
        }
        jobs_.push_back(std::move(job));
    }
    if (std::this_thread::get_id() == serviceThread_.load(std::memory_order_relaxed)) {
        return;  // the loop drains its jobs before it waits again
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
}

void SocketCameraServer::Core::drainJobs() {
    for (;;) {
        std::vector<std::function<void()>> jobs;
        {
            LockGuard lock(jobsMutex_);
            jobs.swap(jobs_);
        }
        if (jobs.empty()) {
            return;
        }
        for (auto& job : jobs) {
            job();
        }
    }
}

void SocketCameraServer::Core::run() {
    serviceThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    pthread_setname_np(pthread_self(), "cameraService");
    epoll_event events[32];
    for (;;) {
        {
            LockGuard lock(jobsMutex_);
            if (stopping_) {
                break;
            }
        }
        const int n = ::epoll_wait(epoll_.get(), events, 32, kSweepIntervalMs);
        readDeferred();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == 0) {
                acceptClients();
            } else if (key == 1) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof(count));
            } else if (Connection* c = find(key - 1)) {
                if ((events[i].events & EPOLLOUT) != 0) {
                    flushBacklog(*c);
                }
                if (Connection* again = find(key - 1);
                    again &&
                    (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    readFrom(*again);
                }
            }
            drainJobs();
        }
        drainJobs();
        sweep();
        // Freeing a connection may release frames, whose notices are jobs of their own.
        while (!graveyard_.empty()) {
            std::vector<std::unique_ptr<Connection>> dead;
            dead.swap(graveyard_);
            dead.clear();
            drainJobs();
        }
        flushOutboxes();
    }
    // Stopping: every client goes, as if it had disconnected.
    while (!connections_.empty()) {
        close(connections_.begin()->first, {});
    }
    graveyard_.clear();
    for (auto& completion : parked_) {
        completion(
            ConsumeResult{{}, 0, 0, false, Error{kStatusUnavailable, "camera system stopped"}});
    }
    parked_.clear();
    drainJobs();
    {
        LockGuard lock(jobsMutex_);
        jobs_.clear();
    }
}

// ---- connections ---------------------------------------------------------------------------

void SocketCameraServer::Core::acceptClients() {
    for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_.error("accept failed: %{public}s", std::strerror(errno));
            }
            return;
        }
        PeerCheck peer = identifyPeer(fd.get());
        if (!peer.identity) {
            if (peer.error == PeerError::processGone) {
                // A program that only looked whether we serve (an installer, a probe).
                log_.info("client left before it was identified");
            } else {
                log_.error("refusing client: %{public}s", describe(peer.error));
            }
            continue;
        }
        const std::string signing = signingIdentifierFor(*peer.identity, options_.hostExecutable);
        const bool host = signing == kAppBundleIdentifier;
        // The host's connections have slots of their own, as many as all others together:
        // no number of other clients can lock it out.
        const std::size_t hosts = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(),
                          [](const auto& e) { return e.second->isHost; }));
        if ((host ? hosts : connections_.size() - hosts) >= options_.maxClients) {
            log_.error("refusing client: %lu clients already connected",
                       static_cast<unsigned long>(host ? hosts : connections_.size() - hosts));
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = nextConnectionID_++;
        c->acceptedAt = clock_.now();
        c->client = std::make_shared<Client>(c->id, signing);
        c->peerPid = peer.identity->pid;
        c->isHost = host;
        // The kernel then names the sender of each message, which no sender can forge.
        const int on = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            log_.error("refusing client: %{public}s", std::strerror(errno));
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->id + 1;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
            log_.error("refusing client: %{public}s", std::strerror(errno));
            continue;
        }
        c->fd = std::move(fd);
        log_.info("client %lu connected: pid %ld, %{public}s", static_cast<unsigned long>(c->id),
                  static_cast<long>(peer.identity->pid), signing);
        if (auto error = provider_->source().connectClient(c->client)) {
            log_.error("refusing client %lu: %{public}s", static_cast<unsigned long>(c->id),
                       error->localizedDescription);
            continue;  // never registered, so the provider hears no disconnect either
        }
        const std::uint64_t id = c->id;
        connections_.emplace(id, std::move(c));
        connectionCount_.store(connections_.size());
    }
}

void SocketCameraServer::Core::close(std::uint64_t id, std::string_view reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    Connection* c = it->second.get();
    flushOutbox(*c, false);  // what it was told before the end still reaches it
    c->closed = true;
    graveyard_.push_back(std::move(it->second));
    connections_.erase(it);
    connectionCount_.store(connections_.size());
    if (!reason.empty()) {
        log_.error("closing client %lu: %{public}s", static_cast<unsigned long>(id), reason);
    } else {
        log_.info("client %lu disconnected", static_cast<unsigned long>(id));
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    c->fd.reset();
    // What the client started stops with it, before its pending consume requests end, so
    // that the extension sees a stopped sink when they complete.
    for (ObjectID streamID : c->started) {
        if (auto stream = findStream(streamID)) {
            (void)stream->source().stopStreamFor(c->client);
        }
    }
    for (auto& [streamID, q] : c->feeder.sinks) {
        for (auto& completion : q.takeWaiting()) {
            completion(goneResult());
        }
    }
    provider_->source().disconnectClient(c->client);
}

void SocketCameraServer::Core::sweep() {
    const std::uint64_t t = clock_.now();
    std::vector<std::pair<std::uint64_t, const char*>> doomed;
    for (auto& [id, c] : connections_) {
        if (!c->greeted &&
            t - c->acceptedAt > static_cast<std::uint64_t>(options_.helloTimeout.count())) {
            doomed.emplace_back(id, "no hello in time");
        } else if (c->viewer.stalledSince != 0 &&
                   t - c->viewer.stalledSince >
                       static_cast<std::uint64_t>(options_.stallTimeout.count())) {
            doomed.emplace_back(id, "viewer stalled");
        }
    }
    for (auto& [id, why] : doomed) {
        close(id, why);
    }
}

void SocketCameraServer::Core::watch(Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | (c.ackDeferred ? 0u : EPOLLIN) | (c.writeWatched ? EPOLLOUT : 0u);
    ev.data.u64 = c.id + 1;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

void SocketCameraServer::Core::setWriteWatch(Connection& c, bool on) {
    if (c.writeWatched == on) {
        return;
    }
    c.writeWatched = on;
    watch(c);
}

void SocketCameraServer::Core::setAckDeferred(Connection& c, bool on) {
    if (c.ackDeferred == on || c.closed) {
        return;
    }
    c.ackDeferred = on;
    watch(c);
}

// A viewer acknowledges each frame shortly after it arrives, by which time this thread is
// usually asleep again: waking for that alone would double the wake-ups per frame, the
// largest part of the cost of forwarding. So while a viewer holds frames its messages wait
// for the next turn, which the next frame brings (or the sweep, within kSweepIntervalMs).
// Its hang-up still wakes the loop at once.
void SocketCameraServer::Core::readDeferred() {
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : connections_) {
        if (c->ackDeferred) {
            ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        if (Connection* c = find(id)) {
            readFrom(*c);
        }
        if (Connection* c = find(id); c && c->viewer.unacknowledged.empty()) {
            setAckDeferred(*c, false);
        }
    }
}

void SocketCameraServer::Core::flushBacklog(Connection& c) {
    if (c.closed) {
        return;
    }
    while (!c.backlog.empty()) {
        const SendStatus s = sendPacket(c.fd.get(), c.backlog.front(), {}, true);
        if (s == SendStatus::wouldBlock) {
            return;
        }
        if (s != SendStatus::sent) {
            close(c.id, {});
            return;
        }
        c.backlog.pop_front();
    }
    setWriteWatch(c, false);
}

bool SocketCameraServer::Core::sendControl(Connection& c, const wire::Message& message) {
    if (c.closed) {
        return false;
    }
    std::vector<std::uint8_t> packet = wire::encode(message);
    if (packet.empty()) {
        log_.error("message for client %lu cannot be encoded", static_cast<unsigned long>(c.id));
        return false;
    }
    if (c.backlog.empty()) {
        // Sent at the end of the turn with the others: one wake-up of the peer for all of
        // a frame's notices instead of one each.
        if (c.outbox.empty()) {
            outboxed_.push_back(c.id);
        }
        c.outbox.push_back(std::move(packet));
        return true;
    }
    if (c.backlog.size() >= kBacklogLimit) {
        close(c.id, "client does not read its messages");
        return false;
    }
    c.backlog.push_back(std::move(packet));
    setWriteWatch(c, true);
    return true;
}

bool SocketCameraServer::Core::flushOutbox(Connection& c, bool mayClose) {
    if (c.outbox.empty()) {
        return !c.closed;
    }
    std::vector<std::vector<std::uint8_t>> packets;
    packets.swap(c.outbox);
    if (c.closed) {
        return false;
    }
    std::size_t sent = 0;
    const SendStatus s =
        c.backlog.empty() ? sendPackets(c.fd.get(), packets, sent, true) : SendStatus::wouldBlock;
    if (s == SendStatus::sent) {
        return true;
    }
    if (s != SendStatus::wouldBlock) {
        return false;  // the read side reports the end; nothing more to say to this client
    }
    if (!mayClose) {
        return true;
    }
    if (c.backlog.size() + (packets.size() - sent) > kBacklogLimit) {
        close(c.id, "client does not read its messages");
        return false;
    }
    for (std::size_t i = sent; i < packets.size(); ++i) {
        c.backlog.push_back(std::move(packets[i]));
    }
    setWriteWatch(c, true);
    return true;
}

void SocketCameraServer::Core::flushOutboxes() {
    std::vector<std::uint64_t> ids;
    ids.swap(outboxed_);
    for (std::uint64_t id : ids) {
        if (Connection* c = find(id)) {
            (void)flushOutbox(*c);
        }
    }
}

void SocketCameraServer::Core::readFrom(Connection& c) {
    const std::uint64_t id = c.id;
    // A bounded number of packets per turn, so that one busy client cannot starve others.
    for (int i = 0; i < 16; ++i) {
        Connection* conn = find(id);
        if (!conn) {
            return;
        }
        Packet packet;
        const ReceiveStatus s = receivePacket(conn->fd.get(), wire::kMaxPacketSize, packet, true);
        if (s == ReceiveStatus::wouldBlock) {
            return;
        }
        if (s != ReceiveStatus::packet) {
            close(id, {});
            return;
        }
        if (packet.truncated) {
            close(id, "message too long");
            return;
        }
        if (packet.controlTruncated || packet.foreignControl) {
            close(id, "unexpected ancillary data");
            return;
        }
        if (conn->isHost && packet.senderPid != conn->peerPid) {
            // The connection was handed to (or inherited by) a process we never checked.
            close(id, "message from a process other than the verified host");
            return;
        }
        wire::Decoded decoded = wire::decode(packet.bytes, packet.descriptors.size());
        if (!decoded.message) {
            std::string reason(wire::describe(decoded.error));
            if (!decoded.field.empty()) {
                reason += " (" + std::string(decoded.field) + ")";
            }
            close(id, reason);
            return;
        }
        if (!wire::isClientMessage(wire::typeOf(*decoded.message))) {
            close(id, "message not meant for the camera system");
            return;
        }
        handle(*conn, *decoded.message, packet.descriptors);
    }
}

// ---- requests ------------------------------------------------------------------------------

wire::Catalog SocketCameraServer::Core::catalog() const {
    wire::Catalog out;
    for (const auto& device : provider_->devices()) {
        auto ours = std::dynamic_pointer_cast<ServerDevice>(device);
        if (!ours || out.devices.size() >= wire::kMaxDevices) {
            continue;
        }
        wire::CatalogDevice d;
        d.id = ours->objectID();
        d.name = ours->localizedName().substr(0, wire::kMaxStringSize);
        if (auto model = ours->source().deviceProperties({PropertyName::deviceModel}).model) {
            d.model = model->substr(0, wire::kMaxStringSize);
        }
        for (const auto& stream : ours->streams()) {
            auto s = std::static_pointer_cast<ServerStream>(stream);
            if (d.streams.size() < wire::kMaxStreamsPerDevice) {
                d.streams.push_back({s->objectID(), s->direction(),
                                     s->localizedName().substr(0, wire::kMaxStringSize)});
            }
        }
        out.devices.push_back(std::move(d));
    }
    return out;
}

std::shared_ptr<ServerStream> SocketCameraServer::Core::findStream(ObjectID stream) const {
    for (const auto& device : provider_->devices()) {
        for (const auto& s : device->streams()) {
            auto ours = std::static_pointer_cast<ServerStream>(s);
            if (ours->objectID() == stream) {
                return ours;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<ServerStream> SocketCameraServer::Core::findStream(ObjectID device,
                                                                   ObjectID stream) const {
    for (const auto& d : provider_->devices()) {
        auto ours = std::dynamic_pointer_cast<ServerDevice>(d);
        if (!ours || ours->objectID() != device) {
            continue;
        }
        for (const auto& s : ours->streams()) {
            auto st = std::static_pointer_cast<ServerStream>(s);
            if (st->objectID() == stream) {
                return st;
            }
        }
    }
    return nullptr;
}

void SocketCameraServer::Core::handle(Connection& c, wire::Message& message,
                                      std::vector<UniqueFd>& fds) {
    if (!c.greeted && !std::holds_alternative<wire::Hello>(message)) {
        close(c.id, "request before hello");
        return;
    }
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, wire::Hello>) {
                if (c.greeted) {
                    close(c.id, "second hello");
                    return;
                }
                c.greeted = true;
                sendControl(c, catalog());
            } else if constexpr (std::is_same_v<M, wire::GetStreamProperties>) {
                wire::StreamPropertiesReply reply{m.requestId, kStatusOK, {}};
                if (auto stream = findStream(m.stream)) {
                    reply.properties =
                        stream->source().streamProperties(wire::fromMask(m.requested));
                } else {
                    reply.status = kStatusBadObject;
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::StartStream>) {
                wire::StatusReply reply{m.requestId, kStatusOK};
                auto stream = findStream(m.device, m.stream);
                if (!stream) {
                    reply.status = kStatusBadObject;
                } else if (!c.started.contains(m.stream)) {
                    if (!stream->source().authorizedToStartStream(c.client)) {
                        reply.status = kStatusIllegalOperation;
                    } else if (auto error = stream->source().startStreamFor(c.client)) {
                        reply.status = error->code != 0 ? error->code : kStatusIllegalOperation;
                    } else {
                        c.started.insert(m.stream);
                    }
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::StopStream>) {
                wire::StatusReply reply{m.requestId, kStatusOK};
                auto stream = findStream(m.device, m.stream);
                if (!stream) {
                    reply.status = kStatusBadObject;
                } else if (c.started.erase(m.stream) == 0) {
                    // Only what this client started: one viewer cannot stop another's stream.
                    reply.status = kStatusIllegalOperation;
                } else if (auto error = stream->source().stopStreamFor(c.client)) {
                    reply.status = error->code != 0 ? error->code : kStatusIllegalOperation;
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::OpenBufferQueue>) {
                wire::BufferQueueReply reply{m.requestId, kStatusOK, 0};
                auto stream = findStream(m.stream);
                if (!stream) {
                    reply.status = kStatusBadObject;
                } else if (stream->direction() != StreamDirection::sink) {
                    reply.status = kStatusIllegalOperation;
                } else {
                    const auto size =
                        stream->source()
                            .streamProperties({PropertyName::streamSinkBufferQueueSize})
                            .sinkBufferQueueSize.value_or(kDefaultQueueCapacity);
                    SinkQueue& q = c.feeder.sinks[m.stream];
                    q.open(static_cast<std::int32_t>(
                        std::min<std::uint32_t>(size, wire::kMaxQueueCapacity)));
                    reply.capacity = q.capacity();
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::EnqueueFrame>) {
                handleEnqueue(c, m, fds);
            } else if constexpr (std::is_same_v<M, wire::FrameDone>) {
                c.viewer.unacknowledged.erase(m.frameId);
                if (c.viewer.unacknowledged.size() < options_.maxUnacknowledgedFrames) {
                    c.viewer.stalledSince = 0;
                }
            }
        },
        message);
}

void SocketCameraServer::Core::handleEnqueue(Connection& c, wire::EnqueueFrame& m,
                                             std::vector<UniqueFd>& fds) {
    auto q = c.feeder.sinks.find(m.stream);
    if (q == c.feeder.sinks.end() || !q->second.isOpen()) {
        close(c.id, "frame for a stream whose queue is not open");
        return;
    }
    if (c.feeder.anySequence && m.sequence <= c.feeder.lastSequence) {
        close(c.id, "frame sequence number did not increase");
        return;
    }
    if (q->second.full()) {
        close(c.id, "frame queue overflow");
        return;
    }
    c.feeder.anySequence = true;
    c.feeder.lastSequence = m.sequence;

    const bool passed = !fds.empty();
    if (!passed && !c.feeder.imported.contains(m.bufferId) &&
        std::find(c.feeder.forgotten.begin(), c.feeder.forgotten.end(), m.bufferId) !=
            c.feeder.forgotten.end()) {
        // It crossed our notice that the buffer was dropped: skip the frame, and give it
        // straight back so that the feeder's count and pool stay right.
        sendControl(c, wire::FrameConsumed{m.sequence});
        sendControl(c, wire::FrameReleased{m.sequence});
        return;
    }
    BufferCache::Taken taken =
        c.feeder.imported.take(m.bufferId, passed ? std::move(fds.front()) : UniqueFd{}, m.image);
    if (!taken.buffer) {
        close(c.id, taken.error);
        return;
    }
    std::shared_ptr<media::PixelBuffer> buffer = std::move(taken.buffer);
    if (passed) {
        std::erase(c.feeder.forgotten, m.bufferId);
    }
    if (taken.evicted) {
        c.feeder.forgotten.push_back(*taken.evicted);
        if (c.feeder.forgotten.size() > kForgottenMemory) {
            c.feeder.forgotten.pop_front();
        }
        if (!sendControl(c, wire::BufferForgotten{*taken.evicted}) && c.closed) {
            return;
        }
    }

    const media::VideoFormatDescription format{m.image.pixelFormat, m.image.width, m.image.height};
    // The feeder gets its buffer back once every holder in every process dropped this frame.
    std::weak_ptr<Core> weak = weak_from_this();
    const std::uint64_t connectionID = c.id;
    const std::uint64_t sequence = m.sequence;
    SampleBufferPtr sample(
        new media::SampleBuffer(std::move(buffer), m.dataReady, format, m.timing),
        [weak, connectionID, sequence](const media::SampleBuffer* s) {
            delete s;
            if (auto core = weak.lock()) {
                Core* raw = core.get();
                raw->post([raw, connectionID, sequence] {
                    if (Connection* conn = raw->find(connectionID)) {
                        raw->sendControl(*conn, wire::FrameReleased{sequence});
                    }
                });
            }
        });
    std::optional<SinkQueue::Delivery> delivery;
    (void)q->second.enqueue(sequence, std::move(sample), delivery);  // not full: checked above
    if (delivery) {
        deliver(c, std::move(*delivery));
    }
}

void SocketCameraServer::Core::deliver(Connection& c, SinkQueue::Delivery delivery) {
    sendControl(c, wire::FrameConsumed{delivery.result.sequenceNumber});
    delivery.completion(std::move(delivery.result));
}

// ---- frames --------------------------------------------------------------------------------

void SocketCameraServer::Core::consume(ObjectID stream, ClientPtr client,
                                       ConsumeCompletion completion) {
    Connection* c = find(client->clientID());
    if (!c) {
        // The client has gone; its stream was stopped. Keep the request rather than answer
        // it at once, so that a loop that still runs cannot spin on empty answers.
        parked_.push_back(std::move(completion));
        if (parked_.size() > 64) {
            parked_.erase(parked_.begin());
        }
        return;
    }
    if (auto delivery = c->feeder.sinks[stream].consume(std::move(completion))) {
        deliver(*c, std::move(*delivery));
    }
}

void SocketCameraServer::Core::notifyScheduledOutput(ObjectID stream, ScheduledOutput output) {
    // The notice goes to whoever feeds the sink stream.
    for (auto& [id, c] : connections_) {
        if (c->started.contains(stream)) {
            sendControl(*c, wire::ScheduledOutputNotice{stream, output});
        }
    }
}

SampleBufferPtr SocketCameraServer::Core::shareable(const SampleBufferPtr& sample) {
    const auto& image = sample->imageBuffer();
    if (image->isShareable()) {
        return sample;
    }
    // Frames in plain memory (none of ours) are copied once into a shared buffer.
    const auto& a = copyPool_ ? copyPool_->attributes() : media::PixelBufferAttributes{};
    if (!copyPool_ || a.width != image->width() || a.height != image->height()) {
        copyPool_ = media::PixelBufferPool::create(
            {image->width(), image->height(), media::kPixelFormat32BGRA, true, false});
    }
    if (!copyPool_) {
        return nullptr;
    }
    auto result = copyPool_->createPixelBuffer(kCopyPoolThreshold);
    if (!result.buffer) {
        return nullptr;
    }
    {
        media::ScopedPixelLock from(*image, media::LockFlags::readOnly);
        media::ScopedPixelLock to(*result.buffer, media::LockFlags::readWrite);
        if (!from.base() || !to.base()) {
            return nullptr;
        }
        for (int y = 0; y < image->height(); ++y) {
            std::memcpy(to.base() + y * result.buffer->bytesPerRow(),
                        from.base() + y * image->bytesPerRow(),
                        static_cast<std::size_t>(image->width()) * 4);
        }
    }
    return media::SampleBuffer::createForImageBuffer(
        result.buffer, sample->dataReady(),
        media::VideoFormatDescription::forImageBuffer(*result.buffer), sample->timing());
}

void SocketCameraServer::Core::send(ObjectID stream, SampleBufferPtr sample, std::uint32_t flags,
                                    std::uint64_t hostTime) {
    // The daemon's own outputs first, with the frame exactly as the extension sent it.
    if (!watchers_.empty()) {
        watchers_.deliver(ReceivedFrame{sample, hostTime, flags});
    }
    bool anyViewer = false;
    for (auto& [id, c] : connections_) {
        anyViewer = anyViewer || c->started.contains(stream);
    }
    if (!anyViewer) {
        return;
    }
    SampleBufferPtr out = shareable(sample);
    if (!out) {
        return;
    }
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : connections_) {
        if (c->started.contains(stream)) {
            ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        if (Connection* c = find(id)) {
            sendFrame(*c, stream, out, flags, hostTime);
        }
    }
}

void SocketCameraServer::Core::sendFrame(Connection& c, ObjectID stream,
                                         const SampleBufferPtr& sample, std::uint32_t flags,
                                         std::uint64_t hostTime) {
    if (c.closed) {
        return;
    }
    if (c.viewer.unacknowledged.size() >= options_.maxUnacknowledgedFrames) {
        // Its acknowledgements may be waiting unread behind this frame's arrival.
        readFrom(c);
        if (c.closed) {
            return;
        }
    }
    if (c.viewer.unacknowledged.size() >= options_.maxUnacknowledgedFrames || !c.backlog.empty()) {
        // Dropped for this viewer only; it is disconnected if it stays this way.
        if (c.viewer.stalledSince == 0) {
            c.viewer.stalledSince = clock_.now();
        }
        framesSkipped_.fetch_add(1, std::memory_order_relaxed);
        letGoOfHeldFrames(c);
        return;
    }
    const media::PixelBuffer& image = *sample->imageBuffer();
    const std::uint64_t key = image.id();
    const bool known = std::find(c.viewer.knownKeys.begin(), c.viewer.knownKeys.end(), key) != c.viewer.knownKeys.end();
    if (!known && c.viewer.knownKeys.size() >= kViewerBufferLimit) {
        const std::uint64_t oldest = c.viewer.knownKeys.front();
        c.viewer.knownKeys.pop_front();
        if (!sendControl(c, wire::ForgetBuffer{oldest})) {
            return;
        }
    }
    // What this turn told the viewer so far goes before the frame.
    if (!flushOutbox(c)) {
        return;
    }
    if (!c.backlog.empty()) {
        if (c.viewer.stalledSince == 0) {
            c.viewer.stalledSince = clock_.now();
        }
        framesSkipped_.fetch_add(1, std::memory_order_relaxed);
        letGoOfHeldFrames(c);
        return;
    }
    wire::OutputFrame m;
    m.stream = stream;
    m.frameId = nextFrameID_++;
    m.bufferKey = key;
    m.discontinuityFlags = flags;
    m.hostTimeInNanoseconds = hostTime;
    m.image = {image.width(), image.height(), static_cast<std::uint32_t>(image.bytesPerRow()),
               image.pixelFormat()};
    m.dataReady = sample->dataReady();
    m.timing = sample->timing();
    const int fd = image.memfd();
    const std::vector<std::uint8_t> packet = wire::encode(m, known ? 0 : 1);
    const SendStatus s = sendPacket(
        c.fd.get(), packet, known ? std::span<const int>{} : std::span<const int>(&fd, 1), true);
    if (s != SendStatus::sent) {
        if (c.viewer.stalledSince == 0) {
            c.viewer.stalledSince = clock_.now();
        }
        framesSkipped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!known) {
        c.viewer.knownKeys.push_back(key);
    }
    c.viewer.unacknowledged.emplace(m.frameId, sample);
    framesForwarded_.fetch_add(1, std::memory_order_relaxed);
    if (c.feeder.sinks.empty()) {
        setAckDeferred(c, true);  // a feeder's own requests are never held back
    }
}

// ---- in-process watchers -------------------------------------------------------------------

SocketCameraServer::Core::OutputWatch SocketCameraServer::Core::watchOutput(FrameHandler handler) {
    using Result = OutputWatch;
    auto start = [this, handler = std::move(handler)]() -> Result {
        std::shared_ptr<ServerStream> output;
        for (const auto& device : provider_ ? provider_->devices()
                                            : std::vector<std::shared_ptr<Device>>{}) {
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

class ServerTap final : public outputs::OutputStreamTap {
  public:
    explicit ServerTap(std::weak_ptr<SocketCameraServer::Core> core) : core_(std::move(core)) {}
    std::unique_ptr<Watch> watch(FrameHandler handler) override {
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

  private:
    const std::weak_ptr<SocketCameraServer::Core> core_;
};

}  // namespace

// A viewer that cannot take a frame has fallen behind: the frames it still holds stop
// holding their buffers back from their pools (the host's, the idle picture's), so that
// neither the other viewers' frame rate nor any process's memory depends on how slow one
// viewer is. The viewer keeps its read-only mapping and may see such a buffer refilled
// with a later picture; the count of frames it holds (and so its skipping and its stall
// timer) is unchanged until it acknowledges them.
void SocketCameraServer::Core::letGoOfHeldFrames(Connection& c) {
    for (auto& [frameID, sample] : c.viewer.unacknowledged) {
        sample.reset();
    }
}

// ---- the ExtensionHost face ----------------------------------------------------------------

std::shared_ptr<SocketCameraServer> SocketCameraServer::create(UniqueFd listener,
                                                               ServerOptions options) {
    if (!options.logSink) {
        options.logSink = log::makeSystemSink();
    }
    return std::make_shared<SocketCameraServer>(
        std::make_shared<Core>(std::move(listener), std::move(options)));
}

SocketCameraServer::SocketCameraServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SocketCameraServer::~SocketCameraServer() {
    core_->stop();
}

std::shared_ptr<Provider> SocketCameraServer::makeProvider(ProviderSource& source) {
    return std::make_shared<ServerProvider>(source);
}

std::shared_ptr<Device> SocketCameraServer::makeDevice(std::string localizedName, Uuid deviceID,
                                                       std::string legacyDeviceID,
                                                       DeviceSource& source) {
    return std::make_shared<ServerDevice>(core_->nextObjectID(), std::move(localizedName), deviceID,
                                          std::move(legacyDeviceID), source);
}

std::shared_ptr<Stream> SocketCameraServer::makeStream(std::string localizedName, Uuid streamID,
                                                       StreamDirection direction,
                                                       ClockType clockType, StreamSource& source) {
    return std::make_shared<ServerStream>(core_, core_->nextObjectID(), std::move(localizedName),
                                          streamID, direction, clockType, source);
}

void SocketCameraServer::startService(std::shared_ptr<Provider> provider) {
    core_->start(std::move(provider));
}

void SocketCameraServer::stop() {
    core_->stop();
}

ServerCounters SocketCameraServer::counters() const {
    return core_->counters();
}

std::shared_ptr<outputs::OutputStreamTap> SocketCameraServer::outputTap() {
    return std::make_shared<ServerTap>(core_);
}

}  // namespace corvane::cmio::socket
