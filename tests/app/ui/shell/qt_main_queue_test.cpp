// The Qt main queue on a manual clock: the Qt loop is driven with processEvents, time with
// the clock; nothing waits for real time.
#include "app/ui/shell/qt_main_queue.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <thread>
#include <vector>

#include "platform/dispatch/timer.h"
#include "platform/dispatch/work_item.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

class QtMainQueueTest : public ::testing::Test {
  protected:
    // Runs what the Qt loop has been handed (queued wake-ups, timers already due).
    static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

    dispatch::ManualClock clock_;
    std::shared_ptr<QtMainQueue> queue_ = std::make_shared<QtMainQueue>("test.main", clock_);
    std::vector<std::string> ran_;
};

TEST_F(QtMainQueueTest, AsyncJobsRunInOrderOnTheQtLoopNotBefore) {
    queue_->async([&] { ran_.push_back("a"); });
    queue_->async([&] {
        ran_.push_back("b");
        // A job posted by a job runs in the same turn, after the ones already waiting.
        queue_->async([&] { ran_.push_back("d"); });
    });
    queue_->async([&] { ran_.push_back("c"); });
    EXPECT_TRUE(ran_.empty());
    pump();
    EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(queue_->armedMilliseconds());
}

TEST_F(QtMainQueueTest, DelayedJobsRunAtTheirDeadlineInDeadlineThenSubmissionOrder) {
    queue_->after(400ms, [&] { ran_.push_back("400"); });
    queue_->after(150ms, [&] { ran_.push_back("150 first"); });
    queue_->after(150ms, [&] { ran_.push_back("150 second"); });
    pump();
    EXPECT_TRUE(ran_.empty());
    // The precise timer is armed for the earliest deadline, to the millisecond.
    EXPECT_EQ(queue_->armedMilliseconds(), 150);

    clock_.advance(149ms);
    EXPECT_EQ(queue_->runDue(), 0u);
    EXPECT_EQ(queue_->armedMilliseconds(), 1);
    clock_.advance(1ms);
    EXPECT_EQ(queue_->runDue(), 2u);
    EXPECT_EQ(ran_, (std::vector<std::string>{"150 first", "150 second"}));
    EXPECT_EQ(queue_->armedMilliseconds(), 250);

    // An async job that comes after a delayed job fell due runs after it.
    clock_.advance(300ms);
    queue_->async([&] { ran_.push_back("async"); });
    queue_->runDue();  // what the timer does when real time has passed
    EXPECT_EQ(ran_, (std::vector<std::string>{"150 first", "150 second", "400", "async"}));
    EXPECT_FALSE(queue_->armedMilliseconds());
}

TEST_F(QtMainQueueTest, DeadlinesBetweenMillisecondsRoundUpNeverEarly) {
    queue_->after(std::chrono::microseconds(2500), [&] { ran_.push_back("late"); });
    pump();
    EXPECT_EQ(queue_->armedMilliseconds(), 3);
}

TEST_F(QtMainQueueTest, CancelledWorkItemsNeverRun) {
    auto kept = dispatch::WorkItem::make([&] { ran_.push_back("kept"); });
    auto cancelled = dispatch::WorkItem::make([&] { ran_.push_back("cancelled"); });
    kept->scheduleAfter(*queue_, 400ms);
    cancelled->scheduleAfter(*queue_, 400ms);
    cancelled->cancel();
    clock_.advance(400ms);
    queue_->runDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"kept"}));
}

TEST_F(QtMainQueueTest, TimersTickOnTheirGridAndStopWhenCancelled) {
    int ticks = 0;
    auto timer = dispatch::TimerSource::make(
        queue_, {.firstDeadline = clock_.now(), .interval = 100ms, .strict = true},
        [&] { ++ticks; });
    timer->resume();
    pump();
    EXPECT_EQ(ticks, 1);
    for (int i = 0; i < 3; ++i) {
        clock_.advance(100ms);
        queue_->runDue();
    }
    EXPECT_EQ(ticks, 4);
    timer->cancel();
    clock_.advance(100ms);
    queue_->runDue();
    EXPECT_EQ(ticks, 4);
}

TEST_F(QtMainQueueTest, JobsFromOtherThreadsRunOnTheGuiThreadWithOneWakeUp) {
    constexpr int kThreads = 4;
    constexpr int kJobs = 250;
    std::atomic<int> offThread{0};
    int count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kJobs; ++i) {
                queue_->async([&] {
                    offThread += queue_->isCurrent() ? 0 : 1;
                    ++count;
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    bool currentElsewhere = true;
    std::thread([&] { currentElsewhere = queue_->isCurrent(); }).join();
    EXPECT_FALSE(currentElsewhere);
    pump();
    EXPECT_EQ(count, kThreads * kJobs);
    EXPECT_EQ(offThread, 0);
    EXPECT_TRUE(queue_->isCurrent());
}

TEST_F(QtMainQueueTest, PendingJobsAreDroppedWithTheQueue) {
    queue_->async([&] { ran_.push_back("dropped"); });
    queue_.reset();
    pump();
    EXPECT_TRUE(ran_.empty());
}

}  // namespace
}  // namespace corvane::ui
