#pragma once
// Pixel buffers a peer passed by ID, mapped here read-only, so that a frame names its buffer
// and carries the memfd only the first time: the daemon keeps its feeders' buffers in one,
// a viewer keeps the daemon's buffers in one. Buffers are kept most recently used last; the
// least recently used goes once more than `limit` are kept.
// Thread: one thread at a time (the connection's reader).

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/unique_fd.h"
#include "platform/cmio/socket/wire.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::cmio::socket {

class BufferCache {
  public:
    explicit BufferCache(std::size_t limit) : limit_(limit) {}

    struct Taken {
        std::shared_ptr<media::PixelBuffer> buffer;  // null: refused, `error` says why
        std::string_view error;
        std::optional<std::uint64_t> evicted;  // the ID dropped to make room, if any
    };
    // With a descriptor: maps it (after checking its seals and size against `image`) and
    // keeps it under `id`, replacing any buffer of that ID. Without: the buffer kept under
    // `id`, which must have `image`'s geometry. Taking a buffer makes it the most recent.
    [[nodiscard]] Taken take(std::uint64_t id, UniqueFd fd, const wire::ImageInfo& image);
    [[nodiscard]] bool contains(std::uint64_t id) const;
    void forget(std::uint64_t id);
    void clear() { buffers_.clear(); }
    [[nodiscard]] std::size_t size() const { return buffers_.size(); }

  private:
    const std::size_t limit_;
    std::list<std::pair<std::uint64_t, std::shared_ptr<media::PixelBuffer>>> buffers_;
};

}  // namespace corvane::cmio::socket
