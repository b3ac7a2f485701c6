#pragma once
// What the daemon keeps for a connection that feeds a sink stream (the host): its frame
// queue per sink stream, the buffers it passed (mapped here, most recent last) and the IDs
// we dropped since, and its sequence numbers. The server loop decides what to say to the
// feeder; this holds the rules of the state itself.
//
// Lifecycle: empty until the feeder opens a queue; lives and dies with its connection, whose
// end answers the consume requests still waiting (endRequests) and drops the buffers.
// Thread: the service thread only, like the connection that holds it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/cmio/client.h"
#include "platform/cmio/core/sink_queue.h"
#include "platform/cmio/socket/buffer_cache.h"
#include "platform/cmio/socket/wire.h"

namespace corvane::cmio::socket {

class FeederLink {
  public:
    // Buffers of one feeder that stay mapped here, and the dropped IDs remembered.
    static constexpr std::size_t kImportedBufferLimit = 16;
    static constexpr std::size_t kForgottenMemory = 64;

    // Opens (or opens again) the queue of `stream`; its capacity as the queue settled it.
    std::int32_t openQueue(ObjectID stream, std::int32_t capacity);
    // The queue of `stream`, made closed when the feeder never opened it.
    [[nodiscard]] SinkQueue& queue(ObjectID stream) { return sinks_[stream]; }
    // Null when frame `m` may be taken; otherwise why the connection must close. A frame
    // taken advances the sequence.
    [[nodiscard]] const char* admit(const wire::EnqueueFrame& m);
    // A frame that names, without its descriptor, a buffer we dropped and told the feeder
    // about: the frame crossed that notice.
    [[nodiscard]] bool crossedForgetNotice(std::uint64_t bufferId, bool passed) const;
    // The frame's buffer, mapped from `fd` when passed; `evicted` names the buffer dropped
    // to make room, of which the feeder must be told.
    [[nodiscard]] BufferCache::Taken import(std::uint64_t bufferId, UniqueFd fd,
                                            const wire::ImageInfo& image);
    // The consume requests still waiting on every queue, taken out to be answered.
    [[nodiscard]] std::vector<ConsumeCompletion> endRequests();
    [[nodiscard]] bool feeds() const { return !sinks_.empty(); }

  private:
    std::map<ObjectID, SinkQueue> sinks_;
    BufferCache imported_{kImportedBufferLimit};
    std::deque<std::uint64_t> forgotten_;
    bool anySequence_ = false;
    std::uint64_t lastSequence_ = 0;
};

}  // namespace corvane::cmio::socket
