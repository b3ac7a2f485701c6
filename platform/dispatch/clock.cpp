#include "platform/dispatch/clock.h"

#include <time.h>

namespace corvane::dispatch {

std::uint64_t MonotonicClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

MonotonicClock& MonotonicClock::shared() {
    static MonotonicClock clock;
    return clock;
}

void ManualClock::set(std::uint64_t t) {
    std::uint64_t current = now_.load(std::memory_order_acquire);
    while (t > current && !now_.compare_exchange_weak(current, t, std::memory_order_acq_rel)) {
    }
}

void ManualClock::advance(Duration d) {
    // One atomic step, so that two threads advancing at once both count.
    std::uint64_t current = now_.load(std::memory_order_acquire);
    while (!now_.compare_exchange_weak(current, deadlineAfter(current, d),
                                       std::memory_order_acq_rel)) {
    }
}

}  // namespace corvane::dispatch
