#pragma once
// The memory floor shared by every benchmark program: the time of one memcpy of a
// 1920 x 1080 BGRA frame (or another size) as a live stream pays it, between buffers that
// rotate through more than twice the last-level cache, so neither side is ever warm.
// Buffers are made and faulted in before anything is timed, and the floor is the median of
// many rounds through the whole rotation, so a plain run and a repeated one divide by
// comparable numbers.
// Thread: one benchmark thread at a time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::bench {

inline constexpr std::size_t kFrameBytes = std::size_t{1920} * 1080 * 4;

// The largest cache of cpu0 as sysfs tells it (sysconf's answer can be far off in a
// virtual machine); 32 MiB when sysfs says nothing.
[[nodiscard]] std::size_t lastLevelCacheBytes();

// How many buffers of this size make more than twice the last-level cache (at least 4).
[[nodiscard]] int rotationLength(std::size_t bytesPerBuffer);

// Source and destination buffers rotating through more than twice the cache each.
class MemcpyRotation {
  public:
    explicit MemcpyRotation(std::size_t bytes = kFrameBytes);
    MemcpyRotation(const MemcpyRotation&) = delete;
    MemcpyRotation& operator=(const MemcpyRotation&) = delete;

    // One copy, from the next source to the next destination.
    void copyOne();
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    [[nodiscard]] int length() const { return static_cast<int>(sources_.size()); }

  private:
    std::size_t bytes_;
    std::vector<std::unique_ptr<std::uint8_t[]>> sources_;
    std::vector<std::unique_ptr<std::uint8_t[]>> destinations_;
    std::size_t next_ = 0;
};

// Nanoseconds per copy: the median over `rounds` rounds of the whole rotation.
[[nodiscard]] double measureFloor(MemcpyRotation& rotation, int rounds = 9);

// This program's floor for one 1920 x 1080 BGRA frame: the median of its measurements in
// this run, the first made at the first call (call it before the benchmarks run so that
// no row pays for it).
[[nodiscard]] double memcpyFloorNanos();

// Measures the floor once more, just before a row's timed loop, so that the floor follows
// the machine through a long run without one unlucky moment deciding a row's ratio.
void refreshFloor();

// The row "memcpy/1920x1080": copies through the same rotation in the timed loop, with
// x_memcpy (its own time over the floor, near 1) and the floor in ms_floor.
void registerMemcpyRow();

// Sets x_memcpy (over the latest floor) and ms_per_frame for a row whose time per frame is
// `nanosPerFrame`.
void reportAgainstFloor(benchmark::State& state, double nanosPerFrame);

// Runs `body` once per iteration after refreshing the floor, and reports the loop's own
// time per iteration against it (so that x_memcpy compares like with like).
template <class Body>
void timedAgainstFloor(benchmark::State& state, Body&& body) {
    refreshFloor();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
    }
    const double perFrame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    reportAgainstFloor(state, perFrame);
}

}  // namespace corvane::bench
