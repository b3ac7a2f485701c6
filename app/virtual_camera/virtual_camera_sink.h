#pragma once
// The host's end of the virtual camera: finds the camera extension's device by name, opens
// its sink stream's buffer queue, starts the stream, and from then on hands out 1920 × 1080
// shareable BGRA buffers and pushes each filled one into the queue as a sample buffer.
// Buffers are refused once the queue is 90 % full, so a slow consumer costs frames, never a
// backlog.
// Once started, the sink keeps the feed alive until stop: when the camera system's
// connection ends (the daemon restarts, is updated or crashes) it reports itself not
// running, looks again every quarter of a second on its own queue, and starts the sink
// stream again as soon as the camera is back.
// Threads: start and stop on the main thread; isRunning, makePixelBuffer and send on the
// capture thread (the video queue); the reconnection on the sink's queue; every operation
// takes the one lock for its duration. findDeviceID takes no lock.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/client.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/timer.h"
#include "platform/log/logger.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane {

// Why start failed, with the sentence the user sees.
class StartError {
  public:
    struct QueueUnavailable {
        cmio::Status status = 0;
        friend bool operator==(const QueueUnavailable&, const QueueUnavailable&) = default;
    };
    struct StartFailed {
        cmio::Status status = 0;
        friend bool operator==(const StartFailed&, const StartFailed&) = default;
    };
    struct DeviceNotFound {
        friend bool operator==(const DeviceNotFound&, const DeviceNotFound&) = default;
    };
    struct SinkStreamNotFound {
        friend bool operator==(const SinkStreamNotFound&, const SinkStreamNotFound&) = default;
    };
    using Case = std::variant<QueueUnavailable, StartFailed, DeviceNotFound, SinkStreamNotFound>;

    StartError(Case value) : value_(value) {}  // NOLINT: implicit from its cases by design
    [[nodiscard]] static StartError queueUnavailable(cmio::Status s) {
        return Case{QueueUnavailable{s}};
    }
    [[nodiscard]] static StartError startFailed(cmio::Status s) { return Case{StartFailed{s}}; }
    [[nodiscard]] static StartError deviceNotFound() { return Case{DeviceNotFound{}}; }
    [[nodiscard]] static StartError sinkStreamNotFound() { return Case{SinkStreamNotFound{}}; }

    [[nodiscard]] const Case& value() const { return value_; }
    [[nodiscard]] std::string description() const;
    // The cases carry no other text.
    [[nodiscard]] std::string failureReason() const { return {}; }
    [[nodiscard]] std::string recoverySuggestion() const { return {}; }
    [[nodiscard]] std::string helpAnchor() const { return {}; }
    friend bool operator==(const StartError&, const StartError&) = default;

  private:
    Case value_;
};

class VirtualCameraSink {
  public:
    using PoolFactory = std::function<std::shared_ptr<media::PixelBufferPool>()>;

    // The pool of 1920 × 1080 shareable BGRA buffers (may be none).
    [[nodiscard]] static std::shared_ptr<media::PixelBufferPool> makePool();

    // `watchQueue` runs the look for a lost connection and the restarts (none: a queue of
    // the sink's own).
    VirtualCameraSink(std::shared_ptr<cmio::CameraSystemClient> system,
                      std::shared_ptr<log::Sink> logSink, const dispatch::Clock& clock,
                      PoolFactory poolFactory = &VirtualCameraSink::makePool,
                      std::shared_ptr<dispatch::Queue> watchQueue = nullptr);
    ~VirtualCameraSink();
    VirtualCameraSink(const VirtualCameraSink&) = delete;
    VirtualCameraSink& operator=(const VirtualCameraSink&) = delete;

    // The first device named exactly "Corvane".
    [[nodiscard]] static std::optional<cmio::ObjectID> findDeviceID(
        cmio::CameraSystemClient& system);

    // None on success (and when already running).
    [[nodiscard]] std::optional<StartError> start() EXCLUDES(lock_);
    void stop() EXCLUDES(lock_);
    // Whether frames reach the camera now: false while a lost connection is being restored.
    [[nodiscard]] bool isRunning() const EXCLUDES(lock_);
    // Started and not stopped, whether or not the connection is up at the moment.
    [[nodiscard]] bool isWanted() const EXCLUDES(lock_);
    // A buffer to draw the next frame into, or none when the frame is to be dropped.
    [[nodiscard]] std::shared_ptr<media::PixelBuffer> makePixelBuffer() EXCLUDES(lock_);
    // Queues the filled buffer; may drop it. True only when the camera system took it.
    bool send(std::shared_ptr<media::PixelBuffer> pixelBuffer) EXCLUDES(lock_);

  private:
    std::optional<StartError> startLocked() REQUIRES(lock_);
    // Notices a connection that ended: the sink is then not running; true when it did.
    bool lostLocked() REQUIRES(lock_);
    void watchTick() EXCLUDES(lock_);

    const std::shared_ptr<cmio::CameraSystemClient> system_;
    const log::Logger log_;
    const dispatch::Clock& clock_;
    const PoolFactory poolFactory_;
    const bool ownQueue_;
    std::shared_ptr<dispatch::Queue> watchQueue_;
    std::shared_ptr<dispatch::TimerSource> watch_ GUARDED_BY(lock_);
    bool wanted_ GUARDED_BY(lock_) = false;

    mutable Mutex lock_;
    cmio::ObjectID deviceID_ GUARDED_BY(lock_) = 0;
    cmio::ObjectID sinkStreamID_ GUARDED_BY(lock_) = 0;
    std::shared_ptr<cmio::BufferQueue> queue_ GUARDED_BY(lock_);
    std::shared_ptr<media::PixelBufferPool> pixelBufferPool_ GUARDED_BY(lock_);
    bool isRunning_ GUARDED_BY(lock_) = false;
};

}  // namespace corvane
