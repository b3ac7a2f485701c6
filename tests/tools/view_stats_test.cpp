#include <gtest/gtest.h>

#include "tools/corvane_view/view_output.h"

namespace corvane::view {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(ViewStats, CountsRateDelayAndTheLongestWaitForAFrame) {
    Stats stats;
    EXPECT_EQ(stats.longestGapMs(), 0.0);
    // Frames every 33 ms, 2 ms after their presentation time, with one wait of 520 ms (the
    // host gone, the idle picture after it) and one frame that arrives out of order.
    const std::uint64_t arrivals[] = {100, 133, 166, 686, 719, 752};
    for (std::uint64_t at : arrivals) {
        stats.add((at - 2) * kMs, at * kMs);
    }
    stats.add(740 * kMs, 750 * kMs);  // a clock read before the last arrival's: no gap
    EXPECT_EQ(stats.frames(), 7u);
    EXPECT_DOUBLE_EQ(stats.longestGapMs(), 520.0);
    EXPECT_DOUBLE_EQ(stats.delayPercentileMs(50), 2.0);
    EXPECT_NE(stats.summary().find("longest gap 520.0 ms"), std::string::npos) << stats.summary();
}

}  // namespace
}  // namespace corvane::view
