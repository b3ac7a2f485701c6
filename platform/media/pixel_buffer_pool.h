#pragma once
// A pool of identical pixel buffers. A buffer handed out goes back to the pool when its last
// reference goes, wherever that happens (another thread, or after the pool itself is gone,
// in which case it is simply freed). A request may carry an allocation threshold: when that
// many buffers are already out, the pool answers wouldExceedAllocationThreshold instead of
// a buffer, so bursts cannot make it grow without bound.
// Thread: any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/pixel_buffer.h"

namespace corvane::media {

struct PixelBufferAttributes {
    int width = 0;
    int height = 0;
    std::uint32_t pixelFormat = kPixelFormat32BGRA;
    bool shareable = false;      // sealed memfd buffers that other processes can map
    bool gpuCompatible = false;  // a hint for a future GPU path; no effect on the CPU path
};

enum class PoolStatus { success, wouldExceedAllocationThreshold, allocationFailed };

struct PoolResult {
    PoolStatus status = PoolStatus::allocationFailed;
    std::shared_ptr<PixelBuffer> buffer;  // set exactly when status is success
};

class PixelBufferPool {
  public:
    // Null when the attributes cannot describe a buffer (size not positive, a pixel format
    // other than 32-bit BGRA).
    [[nodiscard]] static std::shared_ptr<PixelBufferPool> create(PixelBufferAttributes attributes);

    [[nodiscard]] PoolResult createPixelBuffer(
        std::optional<std::size_t> allocationThreshold = std::nullopt);

    [[nodiscard]] const PixelBufferAttributes& attributes() const;
    // Buffers handed out and not yet returned.
    [[nodiscard]] std::size_t outstandingCount() const;
    // Buffers the pool has ever made and still owns (out or free).
    [[nodiscard]] std::size_t allocatedCount() const;

    ~PixelBufferPool();
    struct State;
    explicit PixelBufferPool(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::media
