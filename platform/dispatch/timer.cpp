#include "platform/dispatch/timer.h"

namespace corvane::dispatch {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<Queue> queue, TimerSpec spec,
                                               Job handler) {
    auto timer = std::make_shared<TimerSource>(std::move(queue), spec, std::move(handler));
    timer->self_ = timer;
    return timer;
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue, TimerSpec spec, Job handler)
    : queue_(std::move(queue)), spec_(spec), handler_(std::move(handler)) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::resume() {
    if (resumed_.exchange(true) || isCancelled()) {
        return;
    }
    scheduleTick(spec_.firstDeadline);
}

void TimerSource::cancel() { cancelled_.store(true, std::memory_order_release); }

void TimerSource::scheduleTick(std::uint64_t deadline) {
    queue_->at(deadline, [weak = self_, deadline] {
        if (auto self = weak.lock()) {
            self->tick(deadline);
        }
    });
}

void TimerSource::tick(std::uint64_t deadline) {
    if (isCancelled()) {
        return;
    }
    handler_();
    if (spec_.interval.count() <= 0 || isCancelled()) {
        return;
    }
    // The next tick is the first point of the grid firstDeadline + k × interval that lies
    // after both this tick and the present, so late ticks neither drift nor pile up.
    const auto interval = static_cast<std::uint64_t>(spec_.interval.count());
    const std::uint64_t now = queue_->clock().now();
    std::uint64_t next = deadline + interval;
    if (now >= next) {
        const std::uint64_t missed = (now - spec_.firstDeadline) / interval;
        next = spec_.firstDeadline + (missed + 1) * interval;
    }
    scheduleTick(next);
}

}  // namespace corvane::dispatch
