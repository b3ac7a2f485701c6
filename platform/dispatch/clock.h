#pragma once
// Host time: a monotonic count of nanoseconds. Components take a Clock at construction so
// that tests can drive time with ManualClock instead of sleeping.
// Thread: any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::dispatch {

using Duration = std::chrono::nanoseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Host time in nanoseconds; never goes backwards.
    [[nodiscard]] virtual std::uint64_t now() const = 0;
};

// CLOCK_MONOTONIC, the clock of every real queue and run loop.
class MonotonicClock final : public Clock {
  public:
    [[nodiscard]] std::uint64_t now() const override;
    static MonotonicClock& shared();
};

// Time that moves only when a test says so. Starts at one second, not zero, because
// several components use a host time of 0 to mean "never".
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::uint64_t start = 1'000'000'000) : now_(start) {}
    [[nodiscard]] std::uint64_t now() const override {
        return now_.load(std::memory_order_acquire);
    }
    void set(std::uint64_t t);  // never moves backwards
    void advance(Duration d);   // negative durations do nothing

  private:
    std::atomic<std::uint64_t> now_;
};

// Adds a duration to a host time. A negative duration means "now"; a sum beyond the range
// saturates at the largest host time ("never", in practice).
[[nodiscard]] constexpr std::uint64_t deadlineAfter(std::uint64_t now, Duration d) {
    if (d.count() <= 0) {
        return now;
    }
    const auto delta = static_cast<std::uint64_t>(d.count());
    return delta > UINT64_MAX - now ? UINT64_MAX : now + delta;
}

}  // namespace corvane::dispatch
