#include "platform/capture/basic_session.h"

#include <algorithm>

namespace corvane::capture {

void BasicSession::beginConfiguration() {
    ++configurationDepth_;
}

void BasicSession::commitConfiguration() {
    if (configurationDepth_ > 0 && --configurationDepth_ == 0) {
        applyInputs();
    }
}

bool BasicSession::canAddInput(const DeviceInputPtr& input) const {
    if (!input) {
        return false;
    }
    {
        LockGuard lock(mutex_);
        // One camera per session, as the controller attaches them.
        if (!inputs_.empty()) {
            return false;
        }
    }
    return backendAcceptsInput(input);
}

void BasicSession::addInput(DeviceInputPtr input) {
    if (!canAddInput(input)) {
        return;
    }
    {
        LockGuard lock(mutex_);
        inputs_.push_back(std::move(input));
    }
    if (configurationDepth_ == 0) {
        applyInputs();
    }
}

void BasicSession::removeInput(const DeviceInputPtr& input) {
    {
        LockGuard lock(mutex_);
        std::erase(inputs_, input);
    }
    if (configurationDepth_ == 0) {
        applyInputs();
    }
}

std::vector<DeviceInputPtr> BasicSession::inputs() const {
    LockGuard lock(mutex_);
    return inputs_;
}

bool BasicSession::canAddOutput(const VideoDataOutputPtr& output) const {
    if (!output) {
        return false;
    }
    {
        LockGuard lock(mutex_);
        if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) {
            return false;
        }
    }
    return backendAcceptsOutput(output);
}

void BasicSession::addOutput(VideoDataOutputPtr output) {
    if (!canAddOutput(output)) {
        return;
    }
    LockGuard lock(mutex_);
    outputs_.push_back(std::move(output));
}

std::vector<VideoDataOutputPtr> BasicSession::outputs() const {
    LockGuard lock(mutex_);
    return outputs_;
}

void BasicSession::startRunning() {
    if (running_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    applyInputs();
}

void BasicSession::stopRunning() {
    running_.store(false, std::memory_order_release);
    applyInputs();
}

void BasicSession::applyInputs() {
    if (ended_.exchange(false, std::memory_order_acq_rel) && streaming_) {
        stopStream();
        streaming_.reset();
    }
    DeviceInputPtr wanted;
    if (isRunning()) {
        LockGuard lock(mutex_);
        if (!inputs_.empty()) {
            wanted = inputs_.front();
        }
    }
    if (wanted == streaming_) {
        return;
    }
    if (streaming_) {
        stopStream();
        streaming_.reset();
    }
    if (!wanted) {
        return;
    }
    if (startStream(wanted)) {
        streaming_ = std::move(wanted);
    } else {
        // A stream that cannot start is a run-time error: the session stops.
        running_.store(false, std::memory_order_release);
    }
}

bool BasicSession::wantsFrame() const {
    LockGuard lock(mutex_);
    return std::any_of(outputs_.begin(), outputs_.end(),
                       [](const VideoDataOutputPtr& o) { return !o->isBusy(); });
}

void BasicSession::deliver(const std::shared_ptr<const media::SampleBuffer>& sample) {
    std::vector<VideoDataOutputPtr> outputs;
    {
        LockGuard lock(mutex_);
        outputs = outputs_;
    }
    for (const auto& output : outputs) {
        output->offer(sample);
    }
}

void BasicSession::streamEnded() {
    ended_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

}  // namespace corvane::capture
