#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_run_loop.h"

namespace corvane::dispatch {
namespace {

using std::chrono::milliseconds;

class ManualRunLoopTest : public ::testing::Test {
  protected:
    ManualClock clock;
    ManualRunLoop loop{clock};
    std::shared_ptr<Queue> queue = loop.makeQueue("q");
};

TEST_F(ManualRunLoopTest, RunsDueJobsInDeadlineOrderThenSubmissionOrder) {
    struct Case {
        int delayMs;
        int id;
    };
    const std::vector<Case> cases = {{30, 0}, {10, 1}, {20, 2}, {10, 3}, {0, 4}, {30, 5}};
    const std::uint64_t start = clock.now();
    std::vector<std::pair<int, std::uint64_t>> ran;  // id, clock when it ran
    for (const auto& c : cases) {
        queue->after(milliseconds(c.delayMs),
                     [&, id = c.id] { ran.emplace_back(id, clock.now()); });
    }
    EXPECT_EQ(loop.advance(milliseconds(30)), cases.size());
    const std::vector<std::pair<int, std::uint64_t>> expected = {{4, start},
                                                                 {1, start + 10'000'000},
                                                                 {3, start + 10'000'000},
                                                                 {2, start + 20'000'000},
                                                                 {0, start + 30'000'000},
                                                                 {5, start + 30'000'000}};
    EXPECT_EQ(ran, expected);
}

TEST_F(ManualRunLoopTest, RunsExactlyTheJobsThatFallDue) {
    std::vector<int> order;
    queue->after(milliseconds(20), [&] { order.push_back(2); });
    queue->after(milliseconds(10), [&] { order.push_back(1); });
    queue->async([&] { order.push_back(0); });
    EXPECT_EQ(order, std::vector<int>{});  // nothing runs before the test drives the loop

    EXPECT_EQ(loop.advance(milliseconds(15)), 2u);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(loop.pendingCount(), 1u);
    EXPECT_EQ(loop.nextDeadline(), clock.now() + 5'000'000);

    EXPECT_EQ(loop.advance(milliseconds(4)), 0u);
    EXPECT_EQ(loop.advance(milliseconds(1)), 1u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(loop.nextDeadline(), std::nullopt);
}

TEST_F(ManualRunLoopTest, AdvanceLeavesTheClockAtTheTarget) {
    const std::uint64_t start = clock.now();
    queue->after(milliseconds(3), [] {});
    loop.advance(milliseconds(10));
    EXPECT_EQ(clock.now(), start + 10'000'000);
}

TEST_F(ManualRunLoopTest, RunUntilIdleRunsJobsPostedForNowButNotForLater) {
    std::vector<int> order;
    queue->async([&] {
        order.push_back(1);
        queue->async([&] { order.push_back(2); });
        queue->after(milliseconds(1), [&] { order.push_back(3); });
    });
    EXPECT_EQ(loop.runUntilIdle(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.pendingCount(), 1u);
}

TEST_F(ManualRunLoopTest, AJobThatAdvancesTheClockMakesLaterJobsDue) {
    std::vector<int> order;
    queue->async([&] {
        order.push_back(1);
        clock.advance(milliseconds(50));  // a slow job
    });
    queue->after(milliseconds(40), [&] { order.push_back(2); });
    queue->after(milliseconds(60), [&] { order.push_back(3); });
    EXPECT_EQ(loop.runUntilIdle(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ManualRunLoopTest, QueuesShareOneOrderAndKnowWhenTheyAreCurrent) {
    auto other = loop.makeSerialQueue("other", QualityOfService::background);
    EXPECT_EQ(other->label(), "other");
    std::vector<std::string> seen;  // label of the job's queue, then which queues are current
    auto note = [&](std::string label) {
        return [&, label] {
            seen.push_back(label + ":" + (queue->isCurrent() ? "q" : "") +
                           (other->isCurrent() ? "other" : ""));
        };
    };
    other->after(milliseconds(2), note("other"));
    queue->after(milliseconds(1), note("q"));
    EXPECT_FALSE(queue->isCurrent());
    loop.advance(milliseconds(2));
    EXPECT_EQ(seen, (std::vector<std::string>{"q:q", "other:other"}));
    EXPECT_FALSE(other->isCurrent());
}

TEST_F(ManualRunLoopTest, JobsPostedFromOtherThreadsRunOnTheTestThread) {
    const auto testThread = std::this_thread::get_id();
    int ranHere = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                queue->async([&] { ranHere += std::this_thread::get_id() == testThread ? 1 : 0; });
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    EXPECT_EQ(loop.runUntilIdle(), 400u);
    EXPECT_EQ(ranHere, 400);
}

TEST(ManualRunLoop, DestroyingTheLoopReleasesPendingJobsAndLaterPostsAreDropped) {
    ManualClock clock;
    auto token = std::make_shared<int>(0);
    std::shared_ptr<Queue> survivor;
    {
        ManualRunLoop loop(clock);
        survivor = loop.makeQueue("survivor");
        survivor->after(milliseconds(5), [token] {});
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    survivor->async([token] {});  // the loop is gone: refused, and the capture released
    EXPECT_EQ(token.use_count(), 1);
}

TEST(ManualClock, MovesOnlyForward) {
    ManualClock clock(100);
    clock.set(50);
    EXPECT_EQ(clock.now(), 100u);
    clock.advance(Duration(-5));
    EXPECT_EQ(clock.now(), 100u);
    clock.advance(Duration(7));
    EXPECT_EQ(clock.now(), 107u);
    EXPECT_EQ(ManualClock().now(), 1'000'000'000u);
}

TEST(DeadlineAfter, ClampsNegativeDelaysAndSaturates) {
    EXPECT_EQ(deadlineAfter(10, Duration(-3)), 10u);
    EXPECT_EQ(deadlineAfter(10, Duration(3)), 13u);
    EXPECT_EQ(deadlineAfter(10, Duration::max()),
              10u + static_cast<std::uint64_t>(Duration::max().count()));
    EXPECT_EQ(deadlineAfter(UINT64_MAX - 1, Duration(5)), UINT64_MAX);
}

TEST(MonotonicClock, NeverGoesBackwards) {
    const auto& clock = MonotonicClock::shared();
    std::uint64_t previous = clock.now();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t t = clock.now();
        EXPECT_GE(t, previous);
        previous = t;
    }
}

}  // namespace
}  // namespace corvane::dispatch
