#pragma once
// The camera system as a client application (the host, a viewer) sees it: devices with
// names, a device's streams in registration order, a sink stream's buffer queue, start and
// stop with 32-bit statuses. Statuses are the camera system's own numbers; 0 is success.
// Thread: any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/types.h"

namespace corvane::cmio {

using ObjectID = std::uint32_t;
using Status = std::int32_t;

inline constexpr Status kStatusOK = 0;
// Well-known failure statuses, numbered as the platform numbers them.
inline constexpr Status kStatusBadObject = 0x216F626A;         // '!obj'
inline constexpr Status kStatusIllegalOperation = 0x6E6F7065;  // 'nope'
inline constexpr Status kStatusParameterError = -50;
inline constexpr Status kStatusUnavailable = 0x21686172;  // '!har': the system cannot be reached

// The client end of a sink stream's buffer queue: the host enqueues sample buffers, the
// extension consumes them. Capacity follows the sink's "sink buffer queue size" answer.
class BufferQueue {
  public:
    virtual ~BufferQueue() = default;
    [[nodiscard]] virtual std::int32_t capacity() const = 0;
    [[nodiscard]] virtual std::int32_t count() const = 0;
    // Hands one reference to the queue; false (and nothing queued) when full or closed.
    virtual bool enqueue(SampleBufferPtr sampleBuffer) = 0;
    // The connection it belongs to has ended (the camera system went away): it takes no
    // frame any more, for good; the client must open a new queue.
    [[nodiscard]] virtual bool closed() const { return false; }
};

// Frames of an output stream, delivered to a viewer on a thread of the camera system.
struct ReceivedFrame {
    SampleBufferPtr sampleBuffer;
    std::uint64_t hostTimeInNanoseconds = 0;  // as the extension sent it
    std::uint32_t discontinuityFlags = 0;
};
using FrameHandler = std::function<void(const ReceivedFrame&)>;

class CameraSystemClient {
  public:
    virtual ~CameraSystemClient() = default;

    // Writes "allow screen capture devices"; nothing to do on Linux.
    [[nodiscard]] virtual Status setAllowScreenCaptureDevices(bool allow) = 0;

    // Device IDs in the system's order; empty when there are none or on error.
    [[nodiscard]] virtual std::vector<ObjectID> devices() = 0;
    [[nodiscard]] virtual std::optional<std::string> deviceName(ObjectID device) = 0;
    [[nodiscard]] virtual std::optional<std::string> deviceModel(ObjectID device) = 0;
    // Stream IDs in registration order; empty on error.
    [[nodiscard]] virtual std::vector<ObjectID> deviceStreams(ObjectID device) = 0;
    [[nodiscard]] virtual std::optional<std::string> streamName(ObjectID stream) = 0;
    // Whether a stream is the device's output (source) or its sink; none when unknown.
    [[nodiscard]] virtual std::optional<StreamDirection> streamDirection(ObjectID stream) {
        (void)stream;
        return std::nullopt;
    }
    [[nodiscard]] virtual std::optional<StreamProperties> streamProperties(
        ObjectID stream, const PropertySet& requested) = 0;

    // The sink stream's buffer queue; on success `queue` is set (it may still be null).
    [[nodiscard]] virtual Status copyBufferQueue(ObjectID stream,
                                                 std::shared_ptr<BufferQueue>& queue) = 0;
    // Output streams: frames go to `handler` while the stream runs for this client.
    [[nodiscard]] virtual Status setFrameHandler(ObjectID stream, FrameHandler handler) = 0;
    // Scheduled-output notices of a sink stream this client feeds.
    [[nodiscard]] virtual Status setScheduledOutputHandler(
        ObjectID stream, std::function<void(const ScheduledOutput&)> handler) = 0;

    [[nodiscard]] virtual Status startStream(ObjectID device, ObjectID stream) = 0;
    [[nodiscard]] virtual Status stopStream(ObjectID device, ObjectID stream) = 0;
};

}  // namespace corvane::cmio
