#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/base/weak.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/timer.h"
#include "platform/dispatch/work_item.h"

namespace corvane::dispatch {
namespace {

using std::chrono::milliseconds;

class WorkItemTest : public ::testing::Test {
  protected:
    ManualClock clock;
    ManualRunLoop loop{clock};
    std::shared_ptr<Queue> queue = loop.makeQueue("main");
    int runs = 0;
    std::shared_ptr<WorkItem> item = WorkItem::make([this] { ++runs; });
};

TEST_F(WorkItemTest, RunsAtItsDeadline) {
    item->scheduleAfter(*queue, milliseconds(400));
    loop.advance(milliseconds(399));
    EXPECT_EQ(runs, 0);
    loop.advance(milliseconds(1));
    EXPECT_EQ(runs, 1);
}

TEST_F(WorkItemTest, CancelledBeforeItStartsNeverRuns) {
    item->scheduleAfter(*queue, milliseconds(400));
    item->scheduleAsync(*queue);
    item->cancel();
    EXPECT_TRUE(item->isCancelled());
    loop.advance(milliseconds(1000));
    EXPECT_EQ(runs, 0);
}

TEST_F(WorkItemTest, TheQueueKeepsAScheduledItemAlive) {
    std::weak_ptr<WorkItem> weak = item;
    item->scheduleAfter(*queue, milliseconds(10));
    item.reset();
    EXPECT_FALSE(weak.expired());
    loop.advance(milliseconds(10));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(WorkItemTest, CancelDuringTheRunDoesNotInterruptIt) {
    int steps = 0;
    std::shared_ptr<WorkItem> self;
    self = WorkItem::make([&] {
        ++steps;
        self->cancel();
        ++steps;
    });
    self->scheduleAsync(*queue);
    loop.runUntilIdle();
    EXPECT_EQ(steps, 2);
    self.reset();
}

TEST_F(WorkItemTest, PerformRunsAtOnceOnTheCallersThread) {
    std::thread::id ranOn;
    auto here = WorkItem::make([&] { ranOn = std::this_thread::get_id(); });
    here->perform();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(loop.pendingCount(), 0u);  // nothing went through a queue

    item->perform();
    item->cancel();
    item->perform();  // perform ignores cancellation: the caller asked for it explicitly
    EXPECT_EQ(runs, 2);
}

TEST(WorkItemOnSerialQueue, CancelledWhileTheQueueIsBusyNeverRuns) {
    SerialQueue queue("q", QualityOfService::standard);
    std::promise<void> gate;
    std::promise<void> entered;
    queue.async([&, f = gate.get_future().share()] {
        entered.set_value();
        f.wait();
    });
    entered.get_future().wait();
    std::atomic<bool> ran{false};
    auto item = WorkItem::make([&] { ran = true; });
    item->scheduleAsync(queue);
    item->cancel();
    gate.set_value();
    std::promise<void> drained;
    queue.async([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(ran.load());
}

struct Owner {
    int calls = 0;
    int sum = 0;
};

TEST(Weakly, CallsThroughWhileTheOwnerLivesAndDoesNothingAfter) {
    auto owner = std::make_shared<Owner>();
    auto callback = weakly(owner, [](Owner& o, int a, int b) {
        ++o.calls;
        o.sum += a + b;
    });
    EXPECT_EQ(owner.use_count(), 1);  // held weakly
    callback(2, 3);
    EXPECT_EQ(owner->calls, 1);
    EXPECT_EQ(owner->sum, 5);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    EXPECT_TRUE(weak.expired());
    callback(1, 1);  // nothing to call: no crash, no effect
}

TEST(Weakly, AQueuedJobDoesNothingOnceItsOwnerIsGone) {
    ManualClock clock;
    ManualRunLoop loop(clock);
    auto queue = loop.makeQueue("q");
    auto owner = std::make_shared<Owner>();
    int calls = 0;
    queue->after(milliseconds(5), weakly(std::weak_ptr<Owner>(owner), [&](Owner&) { ++calls; }));
    queue->async(weakly(owner, [&](Owner&) { ++calls; }));
    loop.runUntilIdle();
    EXPECT_EQ(calls, 1);
    owner.reset();  // the queue did not keep it alive
    loop.advance(milliseconds(5));
    EXPECT_EQ(calls, 1);
}

TEST(Weakly, ATimerHandlerDoesNothingOnceItsOwnerIsGone) {
    ManualClock clock;
    ManualRunLoop loop(clock);
    auto queue = loop.makeQueue("timer");
    auto owner = std::make_shared<Owner>();
    auto timer = TimerSource::make(queue, {clock.now(), milliseconds(10), Duration(0), true},
                                   weakly(owner, [](Owner& o) { ++o.calls; }));
    timer->resume();
    loop.advance(milliseconds(20));
    EXPECT_EQ(owner->calls, 3);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(loop.advance(milliseconds(20)), 2u);  // the ticks go on, and do nothing
}

}  // namespace
}  // namespace corvane::dispatch
