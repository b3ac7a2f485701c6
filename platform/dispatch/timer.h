#pragma once
// A timer source that fires its handler on a queue: first at `firstDeadline`, then every
// `interval` (zero: once). Ticks fall on firstDeadline + k × interval, so a slow handler
// never makes the timer drift; ticks missed while the handler or the queue was busy are
// merged into one tick that runs at once, after which the timer is back on its grid.
// `leeway` and `strict` are recorded for the platform's scheduler: this implementation never
// coalesces or defers ticks, which is what a strict timer with zero leeway asks for.
// The timer starts on resume() and stops for good on cancel(); the queue holds it weakly,
// so dropping the last reference stops it too.
// Thread: any thread; the handler runs on the queue.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

struct TimerSpec {
    std::uint64_t firstDeadline = 0;  // host time of the queue's clock; now or earlier: at once
    Duration interval{0};
    Duration leeway{0};
    bool strict = false;
};

class TimerSource : public std::enable_shared_from_this<TimerSource> {
  public:
    // `queue` must not be null.
    [[nodiscard]] static std::shared_ptr<TimerSource> make(std::shared_ptr<Queue> queue,
                                                           TimerSpec spec, Job handler);
    ~TimerSource();

    // Starts the timer; later calls do nothing. A cancelled timer never starts.
    void resume();
    // Stops the timer: no handler call starts after cancel() returns (one already running
    // on the queue finishes).
    void cancel();
    [[nodiscard]] bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    [[nodiscard]] const TimerSpec& spec() const { return spec_; }

    // Public for make_shared; use make(). The timer must be owned by a shared_ptr.
    TimerSource(std::shared_ptr<Queue> queue, TimerSpec spec, Job handler);

  private:
    void scheduleTick(std::uint64_t deadline);
    void tick(std::uint64_t deadline);

    std::shared_ptr<Queue> queue_;
    const TimerSpec spec_;
    Job handler_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> cancelled_{false};
};

}  // namespace corvane::dispatch
