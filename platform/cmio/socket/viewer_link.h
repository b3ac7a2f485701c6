#pragma once
// What the daemon keeps for a connection that watches the output stream: the frames sent
// and not yet acknowledged (the window), the buffers the viewer has mapped (oldest first),
// and since when it cannot take frames (its stall). The server loop sends; this holds the
// rules of the window and the stall.
//
// Lifecycle: empty until the viewer's first frame; lives and dies with its connection. A
// viewer stalled longer than the server's stall timeout is disconnected by the loop's sweep.
// Thread: the service thread only, like the connection that holds it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "platform/cmio/types.h"

namespace corvane::cmio::socket {

class ViewerLink {
  public:
    // Buffers one viewer is told to keep mapped.
    static constexpr std::size_t kBufferLimit = 16;

    explicit ViewerLink(std::size_t window) : window_(window) {}

    // Whether the window is full: the next frame would skip this viewer.
    [[nodiscard]] bool full() const { return unacknowledged_.size() >= window_; }
    [[nodiscard]] bool holdsFrames() const { return !unacknowledged_.empty(); }
    void sent(std::uint64_t frameID, SampleBufferPtr sample) {
        unacknowledged_.emplace(frameID, std::move(sample));
    }
    // The viewer is done with a frame; a window with room again ends its stall.
    void acknowledge(std::uint64_t frameID);
    // A frame skipped it: it is stalled from now unless it already was.
    void skipped(std::uint64_t now);
    [[nodiscard]] bool stalledLongerThan(std::uint64_t now, std::uint64_t timeout) const {
        return stalledSince_ != 0 && now - stalledSince_ > timeout;
    }
    // A viewer that cannot take a frame has fallen behind: the frames it still holds stop
    // holding their buffers back from their pools.
    void letGoOfHeldFrames();

    [[nodiscard]] bool knows(std::uint64_t bufferKey) const;
    // Before a new buffer goes to a viewer that keeps kBufferLimit: the oldest, which it
    // must be told to forget.
    [[nodiscard]] std::optional<std::uint64_t> makeRoomFor(std::uint64_t bufferKey);
    void remember(std::uint64_t bufferKey) { knownKeys_.push_back(bufferKey); }

  private:
    const std::size_t window_;
    std::map<std::uint64_t, SampleBufferPtr> unacknowledged_;
    std::deque<std::uint64_t> knownKeys_;
    std::uint64_t stalledSince_ = 0;
};

}  // namespace corvane::cmio::socket
