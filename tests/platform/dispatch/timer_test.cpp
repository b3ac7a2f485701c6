#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/dispatch/manual_run_loop.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/timer.h"

namespace corvane::dispatch {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kMs = 1'000'000;

class TimerTest : public ::testing::Test {
  protected:
    // Ticks relative to the start, in milliseconds, as the handler saw the clock.
    std::vector<std::uint64_t> ticksMs() const {
        std::vector<std::uint64_t> out;
        for (auto t : ticks) {
            out.push_back((t - start) / kMs);
        }
        return out;
    }
    std::shared_ptr<TimerSource> makeTimer(TimerSpec spec, std::function<void()> extra = {}) {
        return TimerSource::make(queue, spec, [this, extra] {
            ticks.push_back(clock.now());
            if (extra) {
                extra();
            }
        });
    }
    TimerSpec every(int ms) const { return {start, milliseconds(ms), Duration(0), true}; }

    ManualClock clock;
    ManualRunLoop loop{clock};
    std::shared_ptr<Queue> queue = loop.makeQueue("timer");
    const std::uint64_t start = clock.now();
    std::vector<std::uint64_t> ticks;
};

TEST_F(TimerTest, FirstTickAtOnceWhenTheFirstDeadlineIsNowThenEveryInterval) {
    auto timer = makeTimer(every(10));
    EXPECT_EQ(loop.runUntilIdle(), 0u);  // not resumed yet
    timer->resume();
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0}));
    loop.advance(milliseconds(45));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20, 30, 40}));
}

TEST_F(TimerTest, ASlowHandlerDoesNotMakeTheTimerDrift) {
    // Each tick takes 7 ms of a 10 ms period.
    auto timer = makeTimer(every(10), [this] { clock.advance(milliseconds(7)); });
    timer->resume();
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST_F(TimerTest, AHandlerThatTakesExactlyOnePeriodIsFollowedAtOnce) {
    // The first two ticks each take a whole period; the tick then due is not skipped.
    auto timer = makeTimer(every(10), [this] {
        if (ticks.size() <= 2) {
            clock.advance(milliseconds(10));
        }
    });
    timer->resume();
    loop.advance(milliseconds(20));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20}));
    EXPECT_EQ(loop.nextDeadline(), start + 30 * kMs);
}

TEST_F(TimerTest, MissedTicksAreMergedIntoOneThenTheGridResumes) {
    int n = 0;
    auto timer = makeTimer(every(10), [&] {
        if (++n == 3) {
            clock.advance(milliseconds(35));  // the tick at 20 runs until 55
        }
    });
    timer->resume();
    loop.advance(milliseconds(80));
    // 30, 40 and 50 passed during the slow tick: one tick at 55 stands for them.
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20, 55, 60, 70, 80}));
}

TEST_F(TimerTest, AFirstDeadlineLongPastGivesOneTickNotABurst) {
    clock.advance(milliseconds(100));
    auto timer = makeTimer({start + 5 * kMs, milliseconds(10), Duration(0), true});
    timer->resume();
    loop.advance(milliseconds(20));
    // One tick now for the grid point 95, then the grid 5 + 10k: 105, 115.
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{100, 105, 115}));
}

TEST_F(TimerTest, WaitsForAFirstDeadlineInTheFuture) {
    auto timer = makeTimer({start + 25 * kMs, milliseconds(10), Duration(0), false});
    timer->resume();
    loop.advance(milliseconds(24));
    EXPECT_TRUE(ticks.empty());
    loop.advance(milliseconds(11));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{25, 35}));
}

TEST_F(TimerTest, ZeroIntervalFiresOnce) {
    auto timer = makeTimer({start, Duration(0), Duration(0), false});
    timer->resume();
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0}));
}

TEST_F(TimerTest, ResumeTwiceDoesNotDoubleTheTicks) {
    auto timer = makeTimer(every(10));
    timer->resume();
    timer->resume();
    loop.advance(milliseconds(20));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20}));
}

TEST_F(TimerTest, CancelStopsTicks) {
    auto timer = makeTimer(every(10));
    timer->resume();
    loop.advance(milliseconds(20));
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10, 20}));
    EXPECT_EQ(loop.pendingCount(), 0u);
    timer->resume();  // a cancelled timer never starts again
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(TimerTest, CancelFromInsideTheHandler) {
    std::shared_ptr<TimerSource> timer;
    timer = makeTimer(every(10), [&] {
        if (ticks.size() == 2) {
            timer->cancel();
        }
    });
    timer->resume();
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10}));
}

TEST_F(TimerTest, CancelledBeforeResumeNeverTicks) {
    auto timer = makeTimer(every(10));
    timer->cancel();
    timer->resume();
    loop.advance(milliseconds(50));
    EXPECT_TRUE(ticks.empty());
}

TEST_F(TimerTest, DroppingTheTimerStopsIt) {
    auto timer = makeTimer(every(10));
    timer->resume();
    loop.advance(milliseconds(10));
    std::weak_ptr<TimerSource> weak = timer;
    timer.reset();
    EXPECT_TRUE(weak.expired());  // the queue holds it weakly
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticksMs(), (std::vector<std::uint64_t>{0, 10}));
}

TEST_F(TimerTest, DroppingTheTimerInsideItsHandlerStopsIt) {
    std::shared_ptr<TimerSource> timer;
    timer = makeTimer(every(10), [&] {
        if (ticks.size() == 2) {
            timer.reset();
        }
    });
    timer->resume();
    loop.advance(milliseconds(100));
    EXPECT_EQ(ticks.size(), 2u);
}

TEST_F(TimerTest, RecordsStrictAndLeeway) {
    struct Case {
        bool strict;
        Duration leeway;
    };
    for (const Case& c : {Case{true, Duration(0)}, Case{false, milliseconds(5)}}) {
        auto timer = makeTimer({start, milliseconds(33), c.leeway, c.strict});
        EXPECT_EQ(timer->spec().strict, c.strict);
        EXPECT_EQ(timer->spec().leeway, c.leeway);
        EXPECT_EQ(timer->spec().interval, milliseconds(33));
        EXPECT_EQ(timer->spec().firstDeadline, start);
    }
}

TEST_F(TimerTest, ThirtyHertzKeepsItsGridOverAMinute) {
    // The idle picture's period: 1/30 s as a whole number of nanoseconds.
    const Duration period(33'333'333);
    auto timer = makeTimer({start, period, Duration(0), true});
    timer->resume();
    loop.advance(std::chrono::seconds(60));
    ASSERT_EQ(ticks.size(), 1801u);  // 0 and every period up to 60 s (60 s / period = 1800.00002)
    EXPECT_EQ(ticks.back() - start, 1800ull * 33'333'333ull);
}

TEST(TimerOnSerialQueue, TicksOnTheQueueUntilCancelled) {
    auto queue = std::make_shared<SerialQueue>("timer", QualityOfService::standard);
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    bool onQueue = true;
    auto timer =
        TimerSource::make(queue, {queue->clock().now(), milliseconds(1), Duration(0), true}, [&] {
            std::lock_guard lock(m);
            onQueue = onQueue && queue->isCurrent();
            ++ticks;
            cv.notify_all();
        });
    timer->resume();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ticks >= 3; });
    }
    timer->cancel();
    // After a job posted behind the cancel has run, no further tick can start.
    std::promise<int> after;
    queue->async([&] {
        std::lock_guard lock(m);
        after.set_value(ticks);
    });
    const int ticksAtCancel = after.get_future().get();
    std::promise<int> later;
    queue->async([&] {
        std::lock_guard lock(m);
        later.set_value(ticks);
    });
    EXPECT_EQ(later.get_future().get(), ticksAtCancel);
    std::lock_guard lock(m);
    EXPECT_TRUE(onQueue);
}

}  // namespace
}  // namespace corvane::dispatch
