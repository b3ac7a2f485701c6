#include <gtest/gtest.h>

#include "platform/dispatch/manual_run_loop.h"

namespace corvane::dispatch {
namespace {

TEST(ManualRunLoop, RunsDueJobsInDeadlineOrder) {
    ManualClock clock;
    ManualRunLoop loop(clock);
    auto q = loop.makeQueue("q");
    std::vector<int> order;
    q->after(std::chrono::milliseconds(20), [&] { order.push_back(2); });
    q->after(std::chrono::milliseconds(10), [&] { order.push_back(1); });
    q->async([&] { order.push_back(0); });
    EXPECT_EQ(loop.advance(std::chrono::milliseconds(15)), 2u);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace corvane::dispatch
