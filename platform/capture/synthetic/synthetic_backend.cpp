#include "platform/capture/synthetic/synthetic_backend.h"

#include <algorithm>

#include "platform/base/bundle_identifier.h"
#include "platform/capture/basic_session.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/dispatch/timer.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane::capture {
namespace {

// Buffers a stream may have out at once: the one being drawn, one in the delegate, and
// those that the relay and the previews still hold through their images.
constexpr std::size_t kPoolThreshold = 6;

class SyntheticInput final : public DeviceInput {
  public:
    SyntheticInput(DevicePtr device, SyntheticDeviceSpec spec)
        : DeviceInput(std::move(device)), spec_(std::move(spec)) {}
    [[nodiscard]] const SyntheticDeviceSpec& spec() const { return spec_; }

  private:
    SyntheticDeviceSpec spec_;
};

}  // namespace

SyntheticDeviceSpec defaultSyntheticDevice() {
    return SyntheticDeviceSpec{"synthetic:test-pattern",
                               "Test Pattern Camera",
                               "Synthetic Test Pattern",
                               DeviceType::external,
                               1280,
                               720,
                               30};
}

// The frames of one device input: a timer that paints and delivers a frame per tick.
class SyntheticBackend::Session final : public BasicSession,
                                        public std::enable_shared_from_this<Session> {
  public:
    Session(std::weak_ptr<SyntheticBackend> backend, std::shared_ptr<dispatch::Queue> queue)
        : backend_(std::move(backend)), queue_(std::move(queue)) {}
    ~Session() override { endStream(); }

    // The device went away: its stream ends and the session stops running.
    void deviceLost(std::string_view uniqueID) {
        {
            LockGuard lock(streamMutex_);
            if (!stream_ || stream_->uniqueID != uniqueID) {
                return;
            }
            stream_->timer->cancel();
            stream_.reset();
        }
        streamEnded();
    }

  protected:
    bool startStream(const DeviceInputPtr& input) override {
        const auto* synthetic = dynamic_cast<const SyntheticInput*>(input.get());
        if (!synthetic) {
            return false;
        }
        const SyntheticDeviceSpec& spec = synthetic->spec();
        auto pool = media::PixelBufferPool::create({spec.width, spec.height});
        if (!pool || spec.framesPerSecond <= 0) {
            return false;
        }
        auto stream = std::make_shared<Stream>();
        stream->generation = ++generation_;
        stream->uniqueID = spec.uniqueID;
        stream->pool = std::move(pool);
        stream->interval = dispatch::Duration(1'000'000'000 / spec.framesPerSecond);
        stream->still = spec.still;
        stream->start = queue_->clock().now();
        dispatch::TimerSpec timing{stream->start, stream->interval, {}, true};
        stream->timer = dispatch::TimerSource::make(
            queue_, timing, [weak = weak_from_this(), generation = stream->generation] {
                if (auto self = weak.lock()) {
                    self->tick(generation);
                }
            });
        LockGuard lock(streamMutex_);
        stream_ = stream;
        stream_->timer->resume();
        return true;
    }

    void stopStream() override { endStream(); }

    [[nodiscard]] bool backendAcceptsInput(const DeviceInputPtr&) const override {
        auto backend = backend_.lock();
        return backend && !backend->refusesInputs();
    }
    [[nodiscard]] bool backendAcceptsOutput(const VideoDataOutputPtr&) const override {
        auto backend = backend_.lock();
        return backend && !backend->refusesOutputs();
    }

  private:
    struct Stream {
        std::string uniqueID;
        std::shared_ptr<media::PixelBufferPool> pool;
        std::shared_ptr<dispatch::TimerSource> timer;
        dispatch::Duration interval{0};
        std::uint64_t start = 0;
        std::uint64_t frameNumber = 0;
        std::uint64_t generation = 0;
        bool still = false;
    };

    void endStream() {
        LockGuard lock(streamMutex_);
        if (stream_) {
            stream_->timer->cancel();
            stream_.reset();
        }
    }

    // Runs on the frame queue. Holding streamMutex_ while delivering means that once
    // stopStream returns no frame of the old stream can still arrive.
    void tick(std::uint64_t generation) {
        LockGuard lock(streamMutex_);
        if (!stream_ || stream_->generation != generation) {
            return;
        }
        Stream& s = *stream_;
        const std::uint64_t now = queue_->clock().now();
        const std::uint64_t number = s.frameNumber++;
        // Frames nobody could take are not drawn, but they are counted, as a camera would.
        if (!wantsFrame()) {
            return;
        }
        auto result = s.pool->createPixelBuffer(kPoolThreshold);
        if (result.status != media::PoolStatus::success) {
            return;
        }
        drawTestPattern(*result.buffer,
                        s.still ? TestPatternFrame{} : TestPatternFrame{number, now - s.start});
        const auto format = media::VideoFormatDescription::forImageBuffer(*result.buffer);
        const media::SampleTiming timing{
            media::MediaTime::make(s.interval.count(), 1'000'000'000),
            media::MediaTime::make(static_cast<std::int64_t>(now), 1'000'000'000),
            media::MediaTime::invalid()};
        if (auto sample = media::SampleBuffer::createForImageBuffer(std::move(result.buffer), true,
                                                                    format, timing)) {
            deliver(sample);
        }
    }

    std::weak_ptr<SyntheticBackend> backend_;
    std::shared_ptr<dispatch::Queue> queue_;
    Mutex streamMutex_;
    std::shared_ptr<Stream> stream_ GUARDED_BY(streamMutex_);
    std::atomic<std::uint64_t> generation_{0};
};

class SyntheticBackend::Token final : public ObserverToken {
  public:
    Token(std::weak_ptr<SyntheticBackend> backend, std::uint64_t id)
        : backend_(std::move(backend)), id_(id) {}
    ~Token() override {
        if (auto backend = backend_.lock()) {
            backend->removeObserver(id_);
        }
    }

  private:
    std::weak_ptr<SyntheticBackend> backend_;
    std::uint64_t id_;
};

std::shared_ptr<SyntheticBackend> SyntheticBackend::create(
    dispatch::QueueFactory& queues, std::vector<SyntheticDeviceSpec> devices) {
    auto backend = std::make_shared<SyntheticBackend>(queues.makeSerialQueue(
        queueLabel("synthetic-camera"), dispatch::QualityOfService::userInitiated));
    for (auto& spec : devices) {
        LockGuard lock(backend->mutex_);
        auto device = std::make_shared<Device>(spec.uniqueID, spec.localizedName, spec.modelID,
                                               spec.deviceType);
        backend->devices_.push_back({std::move(spec), std::move(device)});
    }
    return backend;
}

SyntheticBackend::SyntheticBackend(std::shared_ptr<dispatch::Queue> queue)
    : queue_(std::move(queue)) {}

void SyntheticBackend::plug(SyntheticDeviceSpec spec) {
    const std::string id = spec.uniqueID;
    {
        LockGuard lock(mutex_);
        std::erase_if(devices_, [&](const Entry& e) { return e.spec.uniqueID == id; });
        auto device = std::make_shared<Device>(spec.uniqueID, spec.localizedName, spec.modelID,
                                               spec.deviceType);
        devices_.push_back({std::move(spec), std::move(device)});
    }
    notify({DeviceChange::Kind::connected, id});
}

bool SyntheticBackend::unplug(std::string_view uniqueID) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        LockGuard lock(mutex_);
        const auto removed =
            std::erase_if(devices_, [&](const Entry& e) { return e.spec.uniqueID == uniqueID; });
        if (removed == 0) {
            return false;
        }
        for (auto& weak : sessions_) {
            if (auto s = weak.lock()) {
                sessions.push_back(std::move(s));
            }
        }
    }
    for (auto& s : sessions) {
        s->deviceLost(uniqueID);
    }
    notify({DeviceChange::Kind::disconnected, std::string(uniqueID)});
    return true;
}

void SyntheticBackend::setAuthorizationStatus(AuthorizationStatus status) {
    LockGuard lock(mutex_);
    status_ = status;
}

void SyntheticBackend::setPromptAnswer(bool grant) {
    LockGuard lock(mutex_);
    promptAnswer_ = grant;
}

int SyntheticBackend::promptCount() const {
    LockGuard lock(mutex_);
    return promptCount_;
}

void SyntheticBackend::failInputCreation(std::string uniqueID, std::string description) {
    LockGuard lock(mutex_);
    inputFailures_[std::move(uniqueID)] = std::move(description);
}

void SyntheticBackend::clearInputFailure(std::string_view uniqueID) {
    LockGuard lock(mutex_);
    if (auto it = inputFailures_.find(uniqueID); it != inputFailures_.end()) {
        inputFailures_.erase(it);
    }
}

void SyntheticBackend::setRefusesInputs(bool refuse) {
    LockGuard lock(mutex_);
    refusesInputs_ = refuse;
}

void SyntheticBackend::setRefusesOutputs(bool refuse) {
    LockGuard lock(mutex_);
    refusesOutputs_ = refuse;
}

bool SyntheticBackend::refusesInputs() const {
    LockGuard lock(mutex_);
    return refusesInputs_;
}

bool SyntheticBackend::refusesOutputs() const {
    LockGuard lock(mutex_);
    return refusesOutputs_;
}

int SyntheticBackend::inputsCreated() const {
    LockGuard lock(mutex_);
    return inputsCreated_;
}

std::vector<DevicePtr> SyntheticBackend::discoverDevices(std::span<const DeviceType> types,
                                                         MediaType mediaType) {
    std::vector<DevicePtr> found;
    if (mediaType != MediaType::video) {
        return found;
    }
    LockGuard lock(mutex_);
    for (const auto& e : devices_) {
        if (std::find(types.begin(), types.end(), e.spec.deviceType) != types.end()) {
            found.push_back(e.device);
        }
    }
    return found;
}

DevicePtr SyntheticBackend::deviceWithUniqueID(std::string_view uniqueID) {
    LockGuard lock(mutex_);
    for (const auto& e : devices_) {
        if (e.spec.uniqueID == uniqueID) {
            return e.device;
        }
    }
    return nullptr;
}

AuthorizationStatus SyntheticBackend::authorizationStatus(MediaType) {
    LockGuard lock(mutex_);
    return status_;
}

void SyntheticBackend::requestAccess(MediaType, std::function<void(bool)> completion) {
    bool answer = false;
    {
        LockGuard lock(mutex_);
        if (status_ != AuthorizationStatus::notDetermined) {
            answer = status_ == AuthorizationStatus::authorized;
        } else {
            ++promptCount_;
            // The user answers later, as a prompt would; the answer is then remembered.
            queue_->async([weak = weak_from_this(), completion = std::move(completion)] {
                bool granted = false;
                if (auto self = weak.lock()) {
                    LockGuard inner(self->mutex_);
                    granted = self->promptAnswer_;
                    self->status_ =
                        granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
                }
                completion(granted);
            });
            return;
        }
    }
    completion(answer);
}

std::shared_ptr<CaptureSession> SyntheticBackend::makeSession() {
    auto session = std::make_shared<Session>(weak_from_this(), queue_);
    LockGuard lock(mutex_);
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions_.push_back(session);
    return session;
}

DeviceInputResult SyntheticBackend::makeDeviceInput(const DevicePtr& device) {
    if (!device) {
        return CaptureError{"No device."};
    }
    LockGuard lock(mutex_);
    if (auto it = inputFailures_.find(device->uniqueID()); it != inputFailures_.end()) {
        return CaptureError{it->second};
    }
    for (const auto& e : devices_) {
        if (e.spec.uniqueID == device->uniqueID()) {
            ++inputsCreated_;
            return DeviceInputPtr(std::make_shared<SyntheticInput>(e.device, e.spec));
        }
    }
    return CaptureError{"The device is not connected."};
}

std::unique_ptr<ObserverToken> SyntheticBackend::observeDevices(
    std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) {
    LockGuard lock(mutex_);
    const std::uint64_t id = nextObserverID_++;
    observers_.push_back({id, std::move(queue), std::move(observer)});
    return std::make_unique<Token>(weak_from_this(), id);
}

void SyntheticBackend::notify(DeviceChange change) {
    std::vector<Observer> observers;
    {
        LockGuard lock(mutex_);
        observers = observers_;
    }
    for (auto& o : observers) {
        o.queue->async([observer = o.observer, change] { observer(change); });
    }
}

void SyntheticBackend::removeObserver(std::uint64_t id) {
    LockGuard lock(mutex_);
    std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

}  // namespace corvane::capture
