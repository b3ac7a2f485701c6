#include "platform/dispatch/timer.h"

namespace corvane::dispatch {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<Queue> queue, TimerSpec spec,
                                               Job handler) {
    return std::make_shared<TimerSource>(std::move(queue), spec, std::move(handler));
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue, TimerSpec spec, Job handler)
    : queue_(std::move(queue)), spec_(spec), handler_(std::move(handler)) {}

TimerSource::~TimerSource() = default;

void TimerSource::resume() {
    if (isCancelled() || resumed_.exchange(true)) {
        return;
    }
    // A first deadline several periods in the past gives one tick now, not a burst.
    std::uint64_t first = spec_.firstDeadline;
    const std::uint64_t now = queue_->clock().now();
    if (spec_.interval.count() > 0 && now > first) {
        const auto interval = static_cast<std::uint64_t>(spec_.interval.count());
        first += (now - first) / interval * interval;
    }
    scheduleTick(first);
}

void TimerSource::cancel() {
    cancelled_.store(true, std::memory_order_release);
}

void TimerSource::scheduleTick(std::uint64_t deadline) {
    queue_->at(deadline, [weak = weak_from_this(), deadline] {
        if (auto self = weak.lock()) {
            self->tick(deadline);
        }
    });
}

void TimerSource::tick(std::uint64_t deadline) {
    if (isCancelled()) {
        return;
    }
    if (handler_) {
        handler_();
    }
    if (spec_.interval.count() <= 0 || isCancelled()) {
        return;
    }
    // Ticks stay on the grid firstDeadline + k × interval. When the next point has already
    // passed (a slow handler, a busy queue), one tick at the latest passed point stands for
    // all the missed ones: it runs at once, and the one after it is back on the grid.
    const auto interval = static_cast<std::uint64_t>(spec_.interval.count());
    const std::uint64_t now = queue_->clock().now();
    std::uint64_t next = deadline + interval;
    if (now > next && now > spec_.firstDeadline) {
        next = spec_.firstDeadline + (now - spec_.firstDeadline) / interval * interval;
    }
    scheduleTick(next);
}

}  // namespace corvane::dispatch
