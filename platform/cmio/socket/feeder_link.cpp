// The feeder link: the host's frames into the sink streams' queues and the extension's
// consume requests out of them. A frame's buffer is the feeder's memfd, mapped here once
// and named by ID afterwards; the feeder hears FrameConsumed when the extension took a
// frame and FrameReleased once every holder in every process dropped it.
//
// Lifecycle and threads: a FeederLink lives in its connection, on the service thread; the
// release notice of a frame may start on any thread (where the last holder drops it) and is
// posted to the service thread.
#include "platform/cmio/socket/feeder_link.h"

#include <algorithm>

#include "platform/cmio/socket/server_core.h"

namespace corvane::cmio::socket {

namespace {

// A sink that does not answer its queue size gets a queue of one.
constexpr std::int32_t kDefaultQueueCapacity = 1;

}  // namespace

std::int32_t FeederLink::openQueue(ObjectID stream, std::int32_t capacity) {
    SinkQueue& q = sinks_[stream];
    q.open(capacity);
    return q.capacity();
}

const char* FeederLink::admit(const wire::EnqueueFrame& m) {
    auto q = sinks_.find(m.stream);
    if (q == sinks_.end() || !q->second.isOpen()) {
        return "frame for a stream whose queue is not open";
    }
    if (anySequence_ && m.sequence <= lastSequence_) {
        return "frame sequence number did not increase";
    }
    if (q->second.full()) {
        return "frame queue overflow";
    }
    anySequence_ = true;
    lastSequence_ = m.sequence;
    return nullptr;
}

bool FeederLink::crossedForgetNotice(std::uint64_t bufferId, bool passed) const {
    return !passed && !imported_.contains(bufferId) &&
           std::find(forgotten_.begin(), forgotten_.end(), bufferId) != forgotten_.end();
}

BufferCache::Taken FeederLink::import(std::uint64_t bufferId, UniqueFd fd,
                                      const wire::ImageInfo& image) {
    const bool passed = static_cast<bool>(fd);
    BufferCache::Taken taken = imported_.take(bufferId, std::move(fd), image);
    if (!taken.buffer) {
        return taken;
    }
    if (passed) {
        std::erase(forgotten_, bufferId);
    }
    if (taken.evicted) {
        forgotten_.push_back(*taken.evicted);
        if (forgotten_.size() > kForgottenMemory) {
            forgotten_.pop_front();
        }
    }
    return taken;
}

std::vector<ConsumeCompletion> FeederLink::endRequests() {
    std::vector<ConsumeCompletion> out;
    for (auto& [stream, q] : sinks_) {
        for (auto& completion : q.takeWaiting()) {
            out.push_back(std::move(completion));
        }
    }
    return out;
}

void SocketCameraServer::Core::openBufferQueue(Connection& c, const wire::OpenBufferQueue& m) {
    wire::BufferQueueReply reply{m.requestId, kStatusOK, 0};
    auto stream = findStream(m.stream);
    if (!stream) {
        reply.status = kStatusBadObject;
    } else if (stream->direction() != StreamDirection::sink) {
        reply.status = kStatusIllegalOperation;
    } else {
        const auto size = stream->source()
                              .streamProperties({PropertyName::streamSinkBufferQueueSize})
                              .sinkBufferQueueSize.value_or(kDefaultQueueCapacity);
        reply.capacity = c.feeder.openQueue(
            m.stream,
            static_cast<std::int32_t>(std::min<std::uint32_t>(size, wire::kMaxQueueCapacity)));
    }
    sendControl(c, reply);
}

void SocketCameraServer::Core::handleEnqueue(Connection& c, wire::EnqueueFrame& m,
                                             std::vector<UniqueFd>& fds) {
    if (const char* refused = c.feeder.admit(m)) {
        close(c.id, refused);
        return;
    }
    const bool passed = !fds.empty();
    if (c.feeder.crossedForgetNotice(m.bufferId, passed)) {
        // It crossed our notice that the buffer was dropped: skip the frame, and give it
        // straight back so that the feeder's count and pool stay right.
        sendControl(c, wire::FrameConsumed{m.sequence});
        sendControl(c, wire::FrameReleased{m.sequence});
        return;
    }
    BufferCache::Taken taken =
        c.feeder.import(m.bufferId, passed ? std::move(fds.front()) : UniqueFd{}, m.image);
    if (!taken.buffer) {
        close(c.id, taken.error);
        return;
    }
    std::shared_ptr<media::PixelBuffer> buffer = std::move(taken.buffer);
    if (taken.evicted) {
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
    (void)c.feeder.queue(m.stream).enqueue(sequence, std::move(sample),
                                           delivery);  // not full: checked above
    if (delivery) {
        deliver(c, std::move(*delivery));
    }
}

void SocketCameraServer::Core::deliver(Connection& c, SinkQueue::Delivery delivery) {
    sendControl(c, wire::FrameConsumed{delivery.result.sequenceNumber});
    delivery.completion(std::move(delivery.result));
}

void SocketCameraServer::Core::consume(ObjectID stream, ClientPtr client,
                                       ConsumeCompletion completion) {
    Connection* c = find(client->clientID());
    if (!c) {
        // The client went before this request came (its streams were stopped then): the
        // request gets the answer it would have got had it come first. Answered on the
        // service thread, from this job, so a loop that asks again cannot recurse.
        completion(goneResult());
        return;
    }
    if (auto delivery = c->feeder.queue(stream).consume(std::move(completion))) {
        deliver(*c, std::move(*delivery));
    }
}

void SocketCameraServer::Core::notifyScheduledOutput(ObjectID stream, ScheduledOutput output) {
    // The notice goes to whoever feeds the sink stream.
    for (std::uint64_t id : starts_.clientsOf(stream)) {
        if (Connection* c = find(id)) {
            sendControl(*c, wire::ScheduledOutputNotice{stream, output});
        }
    }
}

}  // namespace corvane::cmio::socket
