// The service loop: one thread ("cameraService") that accepts clients, checks who they are
// and how many may come, reads their hello and requests, and sends what each turn queued for
// them; the feeder link (feeder_link.cpp) and the viewer link (viewer_link.cpp) do the
// frames. Other threads reach the loop only through post(), which wakes it.
//
// Lifecycle: start() opens the epoll set and starts the thread; stop() (or the last
// reference) ends it: every connection closes as if its client had left, waiting consume
// requests are answered "stopped", and the remaining jobs run once.
#include "platform/cmio/socket/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/cmio/socket/server_core.h"
#include "platform/cmio/socket/server_tap.h"
#include "platform/cmio/socket/transport.h"
#include "platform/cmio/socket/wire.h"

namespace corvane::cmio::socket {

namespace {

constexpr std::size_t kBacklogLimit = 256;
constexpr int kSweepIntervalMs = 100;

// Tells a connection that is about to be closed why, without ever waiting for it. What the
// client sent first (its hello) is read away before the close: closing a socket with unread
// data makes the kernel reset the peer, whose next read then fails before it reaches the
// refusal queued for it.
void refuse(int fd, const wire::Message& why) {
    (void)sendPacket(fd, wire::encode(why), {}, true);
    std::uint8_t discard[wire::kMaxPacketSize];
    for (int i = 0; i < 16 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
}

}  // namespace

std::optional<Error> ServerDevice::addStream(std::shared_ptr<Stream> stream) {
    if (!std::dynamic_pointer_cast<ServerStream>(stream)) {
        return Error{kStatusParameterError, "stream was not made by this camera system"};
    }
    LockGuard lock(mutex_);
    streams_.push_back(std::move(stream));
    return std::nullopt;
}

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
        const std::size_t hosts =
            static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                   [](const auto& e) { return e.second->isHost; }));
        if ((host ? hosts : connections_.size() - hosts) >= options_.maxClients) {
            log_.error("refusing client: %lu clients already connected",
                       static_cast<unsigned long>(host ? hosts : connections_.size() - hosts));
            refuse(fd.get(), wire::Refusal{wire::RefusalReason::tooManyClients,
                                           static_cast<std::uint32_t>(std::min<std::size_t>(
                                               options_.maxClients, UINT32_MAX))});
            continue;
        }
        auto c = std::make_unique<Connection>(options_.maxUnacknowledgedFrames);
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
    for (ObjectID streamID : starts_.endAll(id)) {
        if (auto stream = findStream(streamID)) {
            (void)stream->source().stopStreamFor(c->client);
        }
    }
    for (auto& completion : c->feeder.endRequests()) {
        completion(goneResult());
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
        } else if (c->viewer.stalledLongerThan(
                       t, static_cast<std::uint64_t>(options_.stallTimeout.count()))) {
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
                } else if (starts_.begin(m.stream, c.id)) {
                    reply.status = askToStart(stream->source(), c.client);
                    if (reply.status != kStatusOK) {
                        starts_.end(m.stream, c.id);
                    }
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::StopStream>) {
                wire::StatusReply reply{m.requestId, kStatusOK};
                auto stream = findStream(m.device, m.stream);
                if (!stream) {
                    reply.status = kStatusBadObject;
                } else if (!starts_.end(m.stream, c.id)) {
                    // Only what this client started: one viewer cannot stop another's stream.
                    reply.status = kStatusIllegalOperation;
                } else {
                    reply.status = askToStop(stream->source(), c.client);
                }
                sendControl(c, reply);
            } else if constexpr (std::is_same_v<M, wire::OpenBufferQueue>) {
                openBufferQueue(c, m);
            } else if constexpr (std::is_same_v<M, wire::EnqueueFrame>) {
                handleEnqueue(c, m, fds);
            } else if constexpr (std::is_same_v<M, wire::FrameDone>) {
                c.viewer.acknowledge(m.frameId);
            }
        },
        message);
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
