// The viewer link: the output stream's frames out to every viewer that started it, each a
// descriptor-passing packet that names the frame's buffer (its memfd goes the first time
// only). A viewer's window holds `maxUnacknowledgedFrames` frames; a frame that finds it
// full (or the socket backed up) skips that viewer alone, and the viewer is disconnected
// by the loop's sweep once it stays so for `stallTimeout`.
//
// Lifecycle and threads: a ViewerLink lives in its connection, on the service thread, as
// does all of this file.
#include "platform/cmio/socket/viewer_link.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/cmio/socket/server_core.h"
#include "platform/cmio/socket/transport.h"

namespace corvane::cmio::socket {

namespace {

constexpr std::size_t kCopyPoolThreshold = 6;

}  // namespace

void ViewerLink::acknowledge(std::uint64_t frameID) {
    unacknowledged_.erase(frameID);
    if (unacknowledged_.size() < window_) {
        stalledSince_ = 0;
    }
}

void ViewerLink::skipped(std::uint64_t now) {
    if (stalledSince_ == 0) {
        stalledSince_ = now;
    }
}

// A viewer that cannot take a frame has fallen behind: the frames it still holds stop
// holding their buffers back from their pools (the host's, the idle picture's), so that
// neither the other viewers' frame rate nor any process's memory depends on how slow one
// viewer is. The viewer keeps its read-only mapping and may see such a buffer refilled
// with a later picture; the count of frames it holds (and so its skipping and its stall
// timer) is unchanged until it acknowledges them.
void ViewerLink::letGoOfHeldFrames() {
    for (auto& [frameID, sample] : unacknowledged_) {
        sample.reset();
    }
}

bool ViewerLink::knows(std::uint64_t bufferKey) const {
    return std::find(knownKeys_.begin(), knownKeys_.end(), bufferKey) != knownKeys_.end();
}

std::optional<std::uint64_t> ViewerLink::makeRoomFor(std::uint64_t bufferKey) {
    if (knows(bufferKey) || knownKeys_.size() < kBufferLimit) {
        return std::nullopt;
    }
    const std::uint64_t oldest = knownKeys_.front();
    knownKeys_.pop_front();
    return oldest;
}

// Dropped for this viewer only: it is stalled from now, and what it holds stops holding
// buffers back from their pools.
void SocketCameraServer::Core::skip(Connection& c) {
    c.viewer.skipped(clock_.now());
    framesSkipped_.fetch_add(1, std::memory_order_relaxed);
    c.viewer.letGoOfHeldFrames();
}

void SocketCameraServer::Core::setAckDeferred(Connection& c, bool on) {
    if (c.ackDeferred == on || c.closed) {
        return;
    }
    c.ackDeferred = on;
    watch(c);
}

// A viewer acknowledges each frame shortly after it arrives, by which time this thread is
// usually asleep again: waking for that alone would double the wake-ups per frame, the
// largest part of the cost of forwarding. So while a viewer holds frames its messages wait
// for the next turn, which the next frame brings (or the sweep, within a tenth of a second).
// Its hang-up still wakes the loop at once.
void SocketCameraServer::Core::readDeferred() {
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : connections_) {
        if (c->ackDeferred) {
            ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        if (Connection* c = find(id)) {
            readFrom(*c);
        }
        if (Connection* c = find(id); c && !c->viewer.holdsFrames()) {
            setAckDeferred(*c, false);
        }
    }
}

SampleBufferPtr SocketCameraServer::Core::shareable(const SampleBufferPtr& sample) {
    const auto& image = sample->imageBuffer();
    if (image->isShareable()) {
        return sample;
    }
    // Frames in plain memory (none of ours) are copied once into a shared buffer.
    const auto& a = copyPool_ ? copyPool_->attributes() : media::PixelBufferAttributes{};
    if (!copyPool_ || a.width != image->width() || a.height != image->height()) {
        copyPool_ = media::PixelBufferPool::create(
            {image->width(), image->height(), media::kPixelFormat32BGRA, true, false});
    }
    if (!copyPool_) {
        return nullptr;
    }
    auto result = copyPool_->createPixelBuffer(kCopyPoolThreshold);
    if (!result.buffer) {
        return nullptr;
    }
    {
        media::ScopedPixelLock from(*image, media::LockFlags::readOnly);
        media::ScopedPixelLock to(*result.buffer, media::LockFlags::readWrite);
        if (!from.base() || !to.base()) {
            return nullptr;
        }
        for (int y = 0; y < image->height(); ++y) {
            std::memcpy(to.base() + y * result.buffer->bytesPerRow(),
                        from.base() + y * image->bytesPerRow(),
                        static_cast<std::size_t>(image->width()) * 4);
        }
    }
    return media::SampleBuffer::createForImageBuffer(
        result.buffer, sample->dataReady(),
        media::VideoFormatDescription::forImageBuffer(*result.buffer), sample->timing());
}

void SocketCameraServer::Core::send(ObjectID stream, SampleBufferPtr sample, std::uint32_t flags,
                                    std::uint64_t hostTime) {
    // The daemon's own outputs first, with the frame exactly as the extension sent it.
    if (!watchers_.empty()) {
        watchers_.deliver(ReceivedFrame{sample, hostTime, flags});
    }
    if (starts_.count(stream) == 0) {
        return;
    }
    SampleBufferPtr out = shareable(sample);
    if (!out) {
        return;
    }
    for (std::uint64_t id : starts_.clientsOf(stream)) {
        if (Connection* c = find(id)) {
            sendFrame(*c, stream, out, flags, hostTime);
        }
    }
}

void SocketCameraServer::Core::sendFrame(Connection& c, ObjectID stream,
                                         const SampleBufferPtr& sample, std::uint32_t flags,
                                         std::uint64_t hostTime) {
    if (c.closed) {
        return;
    }
    if (c.viewer.full()) {
        // Its acknowledgements may be waiting unread behind this frame's arrival.
        readFrom(c);
        if (c.closed) {
            return;
        }
    }
    if (c.viewer.full() || !c.backlog.empty()) {
        // Dropped for this viewer only; it is disconnected if it stays this way.
        skip(c);
        return;
    }
    const media::PixelBuffer& image = *sample->imageBuffer();
    const std::uint64_t key = image.id();
    const bool known = c.viewer.knows(key);
    if (std::optional<std::uint64_t> oldest = known ? std::nullopt : c.viewer.makeRoomFor(key)) {
        if (!sendControl(c, wire::ForgetBuffer{*oldest})) {
            return;
        }
    }
    // What this turn told the viewer so far goes before the frame.
    if (!flushOutbox(c)) {
        return;
    }
    if (!c.backlog.empty()) {
        skip(c);
        return;
    }
    wire::OutputFrame m;
    m.stream = stream;
    m.frameId = nextFrameID_++;
    m.bufferKey = key;
    m.discontinuityFlags = flags;
    m.hostTimeInNanoseconds = hostTime;
    m.image = {image.width(), image.height(), static_cast<std::uint32_t>(image.bytesPerRow()),
               image.pixelFormat()};
    m.dataReady = sample->dataReady();
    m.timing = sample->timing();
    const int fd = image.memfd();
    const std::vector<std::uint8_t> packet = wire::encode(m, known ? 0 : 1);
    const SendStatus s = sendPacket(
        c.fd.get(), packet, known ? std::span<const int>{} : std::span<const int>(&fd, 1), true);
    if (s != SendStatus::sent) {
        // Not sent, so nothing of the viewer's to let go of.
        c.viewer.skipped(clock_.now());
        framesSkipped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!known) {
        c.viewer.remember(key);
    }
    c.viewer.sent(m.frameId, sample);
    framesForwarded_.fetch_add(1, std::memory_order_relaxed);
    if (!c.feeder.feeds()) {
        setAckDeferred(c, true);  // a feeder's own requests are never held back
    }
}

}  // namespace corvane::cmio::socket
