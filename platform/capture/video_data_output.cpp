#include "platform/capture/capture.h"

namespace corvane::capture {

void VideoDataOutput::setSampleBufferDelegate(Delegate delegate,
                                              std::shared_ptr<dispatch::Queue> queue) {
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

bool VideoDataOutput::isBusy() const {
    return state_->inFlight.load(std::memory_order_acquire);
}

bool VideoDataOutput::offer(std::shared_ptr<const media::SampleBuffer> sample) {
    if (!delegate_ || !queue_) {
        state_->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (discardsLateFrames_ && state_->inFlight.exchange(true, std::memory_order_acq_rel)) {
        state_->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queue_->async([state = state_, delegate = delegate_, sample = std::move(sample)]() mutable {
        delegate(sample);
        // The frame goes back to its pool and the output is free before the delivery is
        // counted, so whoever sees the count grow may offer the next frame at once.
        sample.reset();
        state->inFlight.store(false, std::memory_order_release);
        state->delivered.fetch_add(1, std::memory_order_release);
    });
    return true;
}

}  // namespace corvane::capture
