#include "platform/capture/fallback_backend.h"

#include <algorithm>
#include <array>

namespace corvane::capture {
namespace {

constexpr std::array kAllTypes{DeviceType::builtInWideAngleCamera, DeviceType::external,
                               DeviceType::continuityCamera};

// An input of either backend, tagged with the backend that made it.
class TaggedInput final : public DeviceInput {
  public:
    TaggedInput(DeviceInputPtr inner, bool fromFallback)
        : DeviceInput(inner->device()), inner_(std::move(inner)), fromFallback_(fromFallback) {}
    [[nodiscard]] const DeviceInputPtr& inner() const { return inner_; }
    [[nodiscard]] bool fromFallback() const { return fromFallback_; }

  private:
    DeviceInputPtr inner_;
    bool fromFallback_;
};

// A session of each backend behind one face; an input goes to the session of its backend,
// outputs go to both (only the one with the input produces frames).
class JointSession final : public CaptureSession {
  public:
    JointSession(std::shared_ptr<CaptureSession> primary, std::shared_ptr<CaptureSession> fallback)
        : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

    void beginConfiguration() override {
        primary_->beginConfiguration();
        fallback_->beginConfiguration();
    }
    void commitConfiguration() override {
        primary_->commitConfiguration();
        fallback_->commitConfiguration();
    }

    bool canAddInput(const DeviceInputPtr& input) const override {
        const auto* tagged = dynamic_cast<const TaggedInput*>(input.get());
        if (!tagged || !inputs_.empty()) {
            return false;
        }
        return sessionFor(*tagged).canAddInput(tagged->inner());
    }
    void addInput(DeviceInputPtr input) override {
        if (!canAddInput(input)) {
            return;
        }
        const auto& tagged = static_cast<const TaggedInput&>(*input);
        sessionFor(tagged).addInput(tagged.inner());
        inputs_.push_back(std::move(input));
    }
    void removeInput(const DeviceInputPtr& input) override {
        auto it = std::find(inputs_.begin(), inputs_.end(), input);
        if (it == inputs_.end()) {
            return;
        }
        const auto& tagged = static_cast<const TaggedInput&>(**it);
        sessionFor(tagged).removeInput(tagged.inner());
        inputs_.erase(it);
    }
    std::vector<DeviceInputPtr> inputs() const override { return inputs_; }

    bool canAddOutput(const VideoDataOutputPtr& output) const override {
        return primary_->canAddOutput(output) && fallback_->canAddOutput(output);
    }
    void addOutput(VideoDataOutputPtr output) override {
        if (!canAddOutput(output)) {
            return;
        }
        primary_->addOutput(output);
        fallback_->addOutput(output);
    }
    std::vector<VideoDataOutputPtr> outputs() const override { return primary_->outputs(); }

    void setSessionPreset(SessionPreset preset) override {
        primary_->setSessionPreset(preset);
        fallback_->setSessionPreset(preset);
    }
    SessionPreset sessionPreset() const override { return primary_->sessionPreset(); }

    void startRunning() override {
        primary_->startRunning();
        fallback_->startRunning();
    }
    void stopRunning() override {
        primary_->stopRunning();
        fallback_->stopRunning();
    }
    // With an input, the state of the session that streams it (a camera that vanished
    // stops only that one); without, whether the sessions were started.
    bool isRunning() const override {
        if (!inputs_.empty()) {
            return sessionFor(static_cast<const TaggedInput&>(*inputs_.front())).isRunning();
        }
        return primary_->isRunning() || fallback_->isRunning();
    }

  private:
    CaptureSession& sessionFor(const TaggedInput& input) const {
        return input.fromFallback() ? *fallback_ : *primary_;
    }

    std::shared_ptr<CaptureSession> primary_;
    std::shared_ptr<CaptureSession> fallback_;
    std::vector<DeviceInputPtr> inputs_;  // configuration queue only
};

class JointToken final : public ObserverToken {
  public:
    JointToken(std::unique_ptr<ObserverToken> a, std::unique_ptr<ObserverToken> b)
        : a_(std::move(a)), b_(std::move(b)) {}

  private:
    std::unique_ptr<ObserverToken> a_;
    std::unique_ptr<ObserverToken> b_;
};

}  // namespace

FallbackBackend::FallbackBackend(std::shared_ptr<Backend> primary,
                                 std::shared_ptr<Backend> fallback, DeviceFilter notACamera)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      notACamera_(std::move(notACamera)) {}

std::vector<DevicePtr> FallbackBackend::cameras(std::vector<DevicePtr> devices) const {
    if (notACamera_) {
        std::erase_if(devices, [&](const DevicePtr& d) { return !d || notACamera_(*d); });
    }
    return devices;
}

bool FallbackBackend::usingFallback() {
    return cameras(primary_->discoverDevices(kAllTypes, MediaType::video)).empty();
}

std::vector<DevicePtr> FallbackBackend::discoverDevices(std::span<const DeviceType> types,
                                                        MediaType mediaType) {
    if (usingFallback()) {
        return fallback_->discoverDevices(types, mediaType);
    }
    return cameras(primary_->discoverDevices(types, mediaType));
}

DevicePtr FallbackBackend::deviceWithUniqueID(std::string_view uniqueID) {
    if (auto device = primary_->deviceWithUniqueID(uniqueID)) {
        return device;
    }
    return fallback_->deviceWithUniqueID(uniqueID);
}

AuthorizationStatus FallbackBackend::authorizationStatus(MediaType mediaType) {
    return usingFallback() ? fallback_->authorizationStatus(mediaType)
                           : primary_->authorizationStatus(mediaType);
}

void FallbackBackend::requestAccess(MediaType mediaType, std::function<void(bool)> completion) {
    if (usingFallback()) {
        fallback_->requestAccess(mediaType, std::move(completion));
    } else {
        primary_->requestAccess(mediaType, std::move(completion));
    }
}

std::shared_ptr<CaptureSession> FallbackBackend::makeSession() {
    return std::make_shared<JointSession>(primary_->makeSession(), fallback_->makeSession());
}

DeviceInputResult FallbackBackend::makeDeviceInput(const DevicePtr& device) {
    const bool fromFallback = !primary_->deviceWithUniqueID(device ? device->uniqueID() : "");
    DeviceInputResult made = (fromFallback ? fallback_ : primary_)->makeDeviceInput(device);
    if (auto* input = std::get_if<DeviceInputPtr>(&made)) {
        return DeviceInputPtr(std::make_shared<TaggedInput>(std::move(*input), fromFallback));
    }
    return made;
}

std::unique_ptr<ObserverToken> FallbackBackend::observeDevices(
    std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) {
    auto a = primary_->observeDevices(queue, observer);
    auto b = fallback_->observeDevices(std::move(queue), std::move(observer));
    return std::make_unique<JointToken>(std::move(a), std::move(b));
}

}  // namespace corvane::capture
