#pragma once
// The socket camera server's inside, shared by the files of its parts: the service loop with
// its connections and requests (server.cpp), the feeder link's frames (feeder_link.cpp), the
// viewer link's frames (viewer_link.cpp) and the in-process output tap (server_tap.cpp).
//
// Lifecycle: the server's Core lives as long as the server and the objects it made (they
// hold it weakly); start() starts the service thread, stop() ends it after every connection
// closed as if its client had left.
// Threads: post(), counters(), nextObjectID() and the tap's calls from any thread; all else
// on the service thread ("cameraService"), which owns the connections and calls the
// extension's sources.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "platform/cmio/client.h"
#include "platform/cmio/core/output_watchers.h"
#include "platform/cmio/core/sink_queue.h"
#include "platform/cmio/core/stream_starts.h"
#include "platform/cmio/object_base.h"
#include "platform/cmio/socket/feeder_link.h"
#include "platform/cmio/socket/server.h"
#include "platform/cmio/socket/viewer_link.h"
#include "platform/cmio/socket/wire.h"
#include "platform/dispatch/clock.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane::cmio::socket {

class ServerStream;

// What a consume request of a client that has gone is answered: the end of its feed.
inline ConsumeResult goneResult() {
    return ConsumeResult{
        {}, 0, 0, false, Error{kErrorClientDisconnected, "The client is no longer connected"}};
}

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
    // One client's connection: its identity, its two links (a host that
    // also watches has both), and what waits to be sent to it.
    struct Connection {
        explicit Connection(std::size_t window) : viewer(window) {}
        std::uint64_t id = 0;
        UniqueFd fd;
        ClientPtr client;
        // The process verified at accept; for the host, every message must come from it.
        pid_t peerPid = 0;
        bool isHost = false;
        bool greeted = false;
        std::uint64_t acceptedAt = 0;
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

    // The loop, its connections and their messages (server.cpp).
    void run();
    void drainJobs();
    void acceptClients();
    void readFrom(Connection& c);
    void flushBacklog(Connection& c);
    void sweep();
    // Ends a connection; `reason` non-empty logs one error line.
    void close(std::uint64_t id, std::string_view reason);
    void handle(Connection& c, wire::Message& message, std::vector<UniqueFd>& fds);
    bool sendControl(Connection& c, const wire::Message& message);
    // Sends what the turn queued for `c`; false when the socket failed. `mayClose` false:
    // what does not go at once is dropped rather than kept (the connection is closing).
    bool flushOutbox(Connection& c, bool mayClose = true);
    void flushOutboxes();
    void setWriteWatch(Connection& c, bool on);
    void watch(Connection& c);

    // The feeder link: queues, frames in, consume requests (feeder_link.cpp).
    void openBufferQueue(Connection& c, const wire::OpenBufferQueue& m);
    void handleEnqueue(Connection& c, wire::EnqueueFrame& m, std::vector<UniqueFd>& fds);
    void deliver(Connection& c, SinkQueue::Delivery delivery);

    // The viewer link: frames out, its window and stall (viewer_link.cpp).
    void sendFrame(Connection& c, ObjectID stream, const SampleBufferPtr& sample,
                   std::uint32_t flags, std::uint64_t hostTime);
    void skip(Connection& c);
    void setAckDeferred(Connection& c, bool on);
    void readDeferred();
    SampleBufferPtr shareable(const SampleBufferPtr& sample);

    wire::Catalog catalog() const;
    std::shared_ptr<ServerStream> findStream(ObjectID stream) const;
    std::shared_ptr<ServerStream> findStream(ObjectID device, ObjectID stream) const;
    Connection* find(std::uint64_t id) {
        auto it = connections_.find(id);
        return it == connections_.end() ? nullptr : it->second.get();
    }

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
    // Which connection (by its client's ID, the connection's) started which stream.
    StreamStarts starts_;
    std::uint64_t nextConnectionID_ = 1;
    std::uint64_t nextFrameID_ = 1;
    std::vector<std::uint64_t> outboxed_;  // connections with queued messages
    // Closed connections live until the end of the loop turn, so that code still holding a
    // reference to one finds it marked closed instead of freed.
    std::vector<std::unique_ptr<Connection>> graveyard_;
    std::shared_ptr<media::PixelBufferPool> copyPool_;
    // The output stream's in-process watchers (any thread).
    OutputWatchers watchers_;
};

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

}  // namespace corvane::cmio::socket
