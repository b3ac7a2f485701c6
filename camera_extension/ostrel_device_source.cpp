#include "camera_extension/ostrel_device_source.h"

#include "camera_extension/constants.h"
#include "platform/base/bundle_identifier.h"
#include "platform/base/weak.h"

namespace corvane {

using cmio::PropertyName;

log::Logger extensionLogger(std::shared_ptr<log::Sink> sink) {
    return log::Logger(std::move(sink), extensionIdentifier(), "Extension");
}

OstrelDeviceSource::OstrelDeviceSource(Passkey, cmio::ExtensionHost& host,
                                       const ExtensionContext& context)
    : host_(host),
      clock_(context.clock),
      log_(extensionLogger(context.logSink)),
      fatal_(context.fatal),
      makePool_(context.makePool),
      timerQueue_(context.queues.makeSerialQueue(queueLabel("idleFrameTimer"),
                                                 dispatch::QualityOfService::userInteractive)) {}

std::shared_ptr<OstrelDeviceSource> OstrelDeviceSource::make(std::string localizedName,
                                                             cmio::ExtensionHost& host,
                                                             const ExtensionContext& context) {
    auto source = std::make_shared<OstrelDeviceSource>(Passkey{}, host, context);
    if (!source->build(std::move(localizedName))) {
        return nullptr;
    }
    return source;
}

bool OstrelDeviceSource::build(std::string localizedName) {
    device_ = host_.makeDevice(std::move(localizedName), cmio::Uuid::random(),
                               std::string(kLegacyDeviceID), *this);
    if (!device_) {
        fail("Failed to create the device");
        return false;
    }
    videoDescription_ =
        media::VideoFormatDescription::create(kFramePixelFormat, kFrameWidth, kFrameHeight);
    if (!videoDescription_) {
        fail("Failed to create the video format description");
        return false;
    }

    // Idle buffers are shareable (the memfd stands for an IOSurface) so that viewers in other
    // processes can map them without a copy.
    media::PixelBufferAttributes attributes;
    attributes.width = kFrameWidth;
    attributes.height = kFrameHeight;
    attributes.pixelFormat = videoDescription_->mediaSubtype;
    attributes.shareable = true;
    bufferPool_ = makePool_ ? makePool_(attributes) : nullptr;  // none: the output never streams

    const cmio::StreamFormat format{*videoDescription_, kFrameDuration, kFrameDuration};
    bufferAuxAttributes_ = BufferAuxAttributes{kIdleBufferAllocationThreshold};

    streamSource_ = std::make_shared<OstrelStreamSource>(device_, format, log_, fatal_);
    streamSource_->setStream(host_.makeStream(std::string(kOutputStreamName), cmio::Uuid::random(),
                                              cmio::StreamDirection::source,
                                              cmio::ClockType::hostTime, *streamSource_));
    streamSink_ = std::make_shared<OstrelStreamSink>(device_, format, log_, fatal_);
    streamSink_->setStream(host_.makeStream(std::string(kSinkStreamName), cmio::Uuid::random(),
                                            cmio::StreamDirection::sink, cmio::ClockType::hostTime,
                                            *streamSink_));
    if (!streamSource_->stream() || !streamSink_->stream()) {
        fail("Failed to create the streams");
        return false;
    }
    // Output first, sink second: the host application takes the second stream as the sink.
    for (const auto& stream : {streamSource_->stream(), streamSink_->stream()}) {
        if (auto error = device_->addStream(stream)) {
            fail("Failed to add stream: " + error->localizedDescription);
            return false;
        }
    }
    return true;
}

cmio::PropertySet OstrelDeviceSource::availableProperties() const {
    return {PropertyName::deviceTransportType, PropertyName::deviceModel};
}

cmio::DeviceProperties OstrelDeviceSource::deviceProperties(
    const cmio::PropertySet& requested) const {
    cmio::DeviceProperties answer;
    if (requested.contains(PropertyName::deviceTransportType)) {
        answer.transportType = cmio::kTransportTypeVirtual;
    }
    if (requested.contains(PropertyName::deviceModel)) {
        answer.model = std::string(kDeviceModel);
    }
    return answer;
}

std::optional<cmio::Error> OstrelDeviceSource::setDeviceProperties(const cmio::DeviceProperties&) {
    return std::nullopt;
}

// ---- Streaming counter and idle timer ----

void OstrelDeviceSource::startStreaming() {
    if (!bufferPool_) {
        return;  // without idle buffers the output stays idle for good
    }
    LockGuard lock(timerLock_);
    ++streamingCounter_;
    startIdleTimer();
}

void OstrelDeviceSource::stopStreaming() {
    LockGuard lock(timerLock_);
    if (streamingCounter_ <= 1) {
        streamingCounter_ = 0;
        if (timer_) {
            timer_->cancel();
        }
        timer_.reset();
    } else {
        --streamingCounter_;
    }
}

std::uint32_t OstrelDeviceSource::streamingCounter() const {
    LockGuard lock(timerLock_);
    return streamingCounter_;
}

bool OstrelDeviceSource::hasTimer() const {
    LockGuard lock(timerLock_);
    return timer_ != nullptr;
}

void OstrelDeviceSource::startIdleTimer(dispatch::Duration delay) {
    if (timer_) {
        return;
    }
    dispatch::TimerSpec spec;
    spec.firstDeadline = timerQueue_->clock().now() + static_cast<std::uint64_t>(delay.count());
    spec.interval = kIdleTimerInterval;
    spec.leeway = dispatch::Duration{0};
    spec.strict = true;
    auto timer = dispatch::TimerSource::make(
        timerQueue_, spec,
        weakly(weak_from_this(), [](OstrelDeviceSource& self) { self.idleTick(); }));
    timer->resume();
    timer_ = std::move(timer);
}

void OstrelDeviceSource::idleTick() {
    if (streamingCounter() == 0) {
        return;
    }
    const media::MediaTime now = media::hostTime(clock_);
    const std::uint64_t t = media::nanoseconds(now);
    const std::uint64_t last = lastAppFrameHostTime_.load(std::memory_order_acquire);
    // Unsigned on purpose: a frame stamped after this tick's clock read wraps to a huge age
    // and so does not hold the idle picture back.
    if (last != 0 && t - last < kIdleThresholdNanoseconds) {
        // The host application fed a frame less than half a second ago. While it feeds, the
        // timer sleeps until half a second after its last frame rather than wake for nothing
        // 15 times in that half second (a thread wake-up costs as much as forwarding a frame).
        LockGuard lock(timerLock_);
        if (timer_) {
            timer_->cancel();
            timer_.reset();
            startIdleTimer(dispatch::Duration{kIdleThresholdNanoseconds - (t - last)});
        }
        return;
    }
    if (!bufferPool_) {
        return;
    }
    std::optional<std::size_t> threshold;
    if (bufferAuxAttributes_) {
        threshold = bufferAuxAttributes_->allocationThreshold;
    }
    media::PoolResult taken = bufferPool_->createPixelBuffer(threshold);
    if (taken.status != media::PoolStatus::success || !taken.buffer) {
        return;  // five idle buffers still downstream, or no memory: skip this tick
    }
    media::PixelBuffer& buffer = *taken.buffer;
    {
        media::ScopedPixelLock lock(buffer, media::LockFlags::readWrite);
        if (std::uint8_t* base = lock.base()) {
            // Without a drawing context the buffer goes on as the pool gave it.
            (void)idlePicture_.render(base, buffer.width(), buffer.height(), buffer.bytesPerRow());
        }
    }
    const media::SampleTiming timing{kFrameDuration, now, media::MediaTime::invalid()};
    auto sample = media::SampleBuffer::createForImageBuffer(std::move(taken.buffer), true,
                                                            *videoDescription_, timing);
    if (!sample) {
        return;
    }
    // A host frame that arrived while this picture was made (or just before, when the
    // unsigned age above wrapped) takes over: sent after it, the idle picture would flash
    // between the host's frames.
    const std::uint64_t latest = lastAppFrameHostTime_.load(std::memory_order_acquire);
    if (latest != last || latest > t) {
        return;
    }
    streamSource_->stream()->sendSampleBuffer(sample, 0, t);
}

// ---- Sink consumption and forwarding ----

void OstrelDeviceSource::startSink(cmio::ClientPtr client) {
    if (!client) {
        return;
    }
    bool issue = false;
    {
        LockGuard lock(sinkLock_);
        SinkLoop& loop = sinkLoops_[client->clientID()];
        loop.started = true;
        // A request still outstanding from before a stop carries the loop on.
        issue = !loop.requestOutstanding;
        loop.requestOutstanding = true;
        updateSinkStarted();
    }
    if (issue) {
        consumeNext(client);
    }
}

void OstrelDeviceSource::stopSink(const cmio::ClientPtr& client) {
    if (!client) {
        return;
    }
    // The request in flight is not withdrawn; the loop ends when it completes.
    LockGuard lock(sinkLock_);
    if (auto it = sinkLoops_.find(client->clientID()); it != sinkLoops_.end()) {
        it->second.started = false;
    }
    updateSinkStarted();
}

void OstrelDeviceSource::stopSink() {
    LockGuard lock(sinkLock_);
    for (auto& [id, loop] : sinkLoops_) {
        loop.started = false;
    }
    updateSinkStarted();
}

void OstrelDeviceSource::updateSinkStarted() {
    bool any = false;
    for (const auto& [id, loop] : sinkLoops_) {
        any = any || loop.started;
    }
    sinkStarted_.store(any, std::memory_order_release);
}

void OstrelDeviceSource::consumeNext(const cmio::ClientPtr& client) {
    streamSink_->stream()->consumeSampleBuffer(
        client, [weak = weak_from_this(), client](cmio::ConsumeResult result) {
            if (auto self = weak.lock()) {
                self->consumeCompleted(client, std::move(result));
            }
        });
}

void OstrelDeviceSource::consumeCompleted(const cmio::ClientPtr& client,
                                          cmio::ConsumeResult result) {
    bool again = false;
    {
        LockGuard lock(sinkLock_);
        auto it = sinkLoops_.find(client->clientID());
        again = it != sinkLoops_.end() && it->second.started;
        if (it != sinkLoops_.end() && !again) {
            sinkLoops_.erase(it);  // this loop ends here
        }
    }
    if (result.sampleBuffer) {
        const std::uint64_t t = media::nowInNanoseconds(clock_);
        lastAppFrameHostTime_.store(t, std::memory_order_release);
        if (streamingCounter() != 0) {
            // As it came: no copy, no new timing, no conversion.
            streamSource_->stream()->sendSampleBuffer(result.sampleBuffer, 0, t);
        }
        streamSink_->stream()->notifyScheduledOutputChanged(
            cmio::ScheduledOutput{result.sequenceNumber, t});
    } else if (result.error) {
        // A feeder that stopped or left ends its request this way: that is no fault.
        if (result.error->code == cmio::kErrorClientDisconnected) {
            // Only the host may feed the sink, so this is the host quitting (or its
            // connection breaking): its frames end here and the idle picture follows.
            log_.info("the host left (client %lu); its feed ended",
                      static_cast<unsigned long>(client->clientID()));
        } else if (again) {
            log_.error("consumeSampleBuffer failed: %{public}s",
                       result.error->localizedDescription);
        } else {
            log_.info("consumeSampleBuffer failed: %{public}s", result.error->localizedDescription);
        }
    }
    if (again) {
        consumeNext(client);
    }
}

}  // namespace corvane
