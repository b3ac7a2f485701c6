#pragma once
// OstrelDeviceSource: the virtual camera device "Corvane" with its output and sink streams,
// the streaming counter and idle timer, the sink's consume loop, forwarding of the host's
// frames and the idle picture. Built once at start-up (make) and kept for the whole process;
// callbacks, the timer and consume completions hold it weakly.
// Thread: the camera system calls it on its own threads; idle ticks run on the
// "idleFrameTimer" queue and consume completions on camera-system threads, concurrently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "camera_extension/extension_context.h"
#include "camera_extension/idle_frame.h"
#include "camera_extension/ostrel_streams.h"
#include "platform/base/thread_annotations.h"
#include "platform/cmio/extension.h"
#include "platform/dispatch/timer.h"
#include "platform/log/logger.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

namespace corvane {

// Idle timing.
inline constexpr dispatch::Duration kIdleTimerInterval{33'333'333};  // 1/30 s
inline constexpr std::uint64_t kIdleThresholdNanoseconds = 500'000'000;
inline constexpr std::size_t kIdleBufferAllocationThreshold = 5;

class OstrelDeviceSource final : public cmio::DeviceSource,
                                 public std::enable_shared_from_this<OstrelDeviceSource> {
  public:
    // Builds the device, its format, pool and both streams. On a failure that stops the
    // process, calls context.fatal and, if that returns, gives null.
    [[nodiscard]] static std::shared_ptr<OstrelDeviceSource> make(std::string localizedName,
                                                                  cmio::ExtensionHost& host,
                                                                  const ExtensionContext& context);

    [[nodiscard]] cmio::PropertySet availableProperties() const override;
    [[nodiscard]] cmio::DeviceProperties deviceProperties(
        const cmio::PropertySet& requested) const override;
    std::optional<cmio::Error> setDeviceProperties(
        const cmio::DeviceProperties& properties) override;

    // An output-stream client starts or stops.
    void startStreaming() EXCLUDES(timerLock_);
    void stopStreaming() EXCLUDES(timerLock_);
    // The sink stream starts with an authorised client, or stops: for that one client, or
    // (without one) for all. Each client has one consume loop with at most one request
    // outstanding, however often it stops and starts again.
    void startSink(cmio::ClientPtr client) EXCLUDES(sinkLock_);
    void stopSink(const cmio::ClientPtr& client) EXCLUDES(sinkLock_);
    void stopSink() EXCLUDES(sinkLock_);

    [[nodiscard]] const std::shared_ptr<cmio::Device>& device() const { return device_; }
    [[nodiscard]] const std::shared_ptr<OstrelStreamSource>& streamSource() const {
        return streamSource_;
    }
    [[nodiscard]] const std::shared_ptr<OstrelStreamSink>& streamSink() const {
        return streamSink_;
    }
    [[nodiscard]] const std::shared_ptr<media::PixelBufferPool>& bufferPool() const {
        return bufferPool_;
    }
    [[nodiscard]] const std::optional<media::VideoFormatDescription>& videoDescription() const {
        return videoDescription_;
    }
    [[nodiscard]] std::uint32_t streamingCounter() const EXCLUDES(timerLock_);
    [[nodiscard]] bool hasTimer() const EXCLUDES(timerLock_);
    [[nodiscard]] bool sinkStarted() const { return sinkStarted_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t lastAppFrameHostTime() const {
        return lastAppFrameHostTime_.load(std::memory_order_acquire);
    }

    struct Passkey {
        explicit Passkey() = default;
    };
    OstrelDeviceSource(Passkey, cmio::ExtensionHost& host, const ExtensionContext& context);

  private:
    bool build(std::string localizedName);
    // Its first tick after `delay` (at once by default), then every 1/30 s.
    void startIdleTimer(dispatch::Duration delay = dispatch::Duration{0}) REQUIRES(timerLock_);
    void idleTick();
    void consumeNext(const cmio::ClientPtr& client);
    void consumeCompleted(const cmio::ClientPtr& client, cmio::ConsumeResult result);
    void fail(const std::string& message) const { fatal_(message); }

    cmio::ExtensionHost& host_;
    const dispatch::Clock& clock_;
    const log::Logger log_;
    const FatalHandler fatal_;
    const PoolFactory makePool_;

    std::shared_ptr<cmio::Device> device_;
    std::shared_ptr<OstrelStreamSource> streamSource_;
    std::shared_ptr<OstrelStreamSink> streamSink_;
    // The counter and the timer change together, so that a start and a stop cannot interleave.
    mutable Mutex timerLock_;
    std::uint32_t streamingCounter_ GUARDED_BY(timerLock_) = 0;
    std::shared_ptr<dispatch::TimerSource> timer_ GUARDED_BY(timerLock_);
    // Whether any client's loop is to keep running.
    std::atomic<bool> sinkStarted_{false};
    struct SinkLoop {
        bool started = false;
        bool requestOutstanding = false;
    };
    mutable Mutex sinkLock_;
    std::map<std::uint64_t, SinkLoop> sinkLoops_ GUARDED_BY(sinkLock_);  // by client ID
    void updateSinkStarted() REQUIRES(sinkLock_);
    std::shared_ptr<dispatch::Queue> timerQueue_;
    std::optional<media::VideoFormatDescription> videoDescription_;
    std::shared_ptr<media::PixelBufferPool> bufferPool_;
    struct BufferAuxAttributes {
        std::size_t allocationThreshold;
    };
    std::optional<BufferAuxAttributes> bufferAuxAttributes_;
    // Host time of the last frame from the host application; 0: never. Only grows.
    std::atomic<std::uint64_t> lastAppFrameHostTime_{0};
    // Idle timer queue only.
    IdlePicture idlePicture_;
};

}  // namespace corvane
