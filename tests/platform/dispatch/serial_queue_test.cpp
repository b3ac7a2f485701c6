// Real queues on real threads. Nothing here waits for time to pass: tests wait on futures,
// and order between delayed jobs is shown with deadlines that have already passed while a
// gate job holds the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/run_loop.h"
#include "tests/support/eventually.h"

namespace corvane::dispatch {
namespace {

// Holds a queue busy until open() so that jobs can be lined up behind it.
class Gate {
  public:
    explicit Gate(Queue& q) {
        q.async([f = opened_.get_future().share(), this] {
            entered_.set_value();
            f.wait();
        });
        entered_.get_future().wait();
    }
    void open() { opened_.set_value(); }

  private:
    std::promise<void> opened_;
    std::promise<void> entered_;
};

using corvane::testing::eventually;
// Every wait on another thread ends by this deadline, failing the test instead of hanging it.
constexpr auto kDeadline = corvane::testing::kWaitDeadline;

// The threads of this process named `name` now (a queue's thread takes the end of its
// label); counted by name, so that a sanitizer's own threads do not count.
std::size_t threadsNamed(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        n += std::getline(comm, line) && line == name ? 1 : 0;
    }
    return n;
}

// Waits until every job submitted to `q` so far has run.
void drain(Queue& q) {
    std::promise<void> done;
    q.async([&] { done.set_value(); });
    done.get_future().wait();
}

TEST(SerialQueue, KeepsPerThreadOrderAndRunsOneJobAtATime) {
    SerialQueue queue(queueLabel("test"), QualityOfService::userInitiated);
    constexpr int kThreads = 4;
    constexpr int kJobsPerThread = 2000;
    std::vector<std::pair<int, int>> ran;  // touched only by the queue's jobs
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> offQueue{0};

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kJobsPerThread; ++i) {
                queue.async([&, t, i] {
                    const int now = inside.fetch_add(1) + 1;
                    int seen = maxInside.load();
                    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                    }
                    offQueue += queue.isCurrent() ? 0 : 1;
                    ran.emplace_back(t, i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    drain(queue);

    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kJobsPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& [t, i] : ran) {
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ++next[t];
    }
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(offQueue.load(), 0);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, RunsDueDelayedJobsByDeadlineAndBeforeLaterAsyncJobs) {
    SerialQueue queue(queueLabel("test"), QualityOfService::standard);
    Gate gate(queue);
    const std::uint64_t now = queue.clock().now();
    std::vector<int> order;
    queue.async([&] { order.push_back(0); });
    queue.at(now - 3, [&] { order.push_back(1); });  // due before the async job above
    queue.at(now - 1, [&] { order.push_back(3); });
    queue.at(now - 2, [&] { order.push_back(2); });
    queue.after(Duration(-5), [&] { order.push_back(4); });  // a negative delay: due now
    queue.async([&] { order.push_back(5); });
    queue.after(std::chrono::hours(1), [&] { order.push_back(99); });  // dropped at the end
    gate.open();
    drain(queue);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0, 4, 5}));
}

// Each destructor returns, within the deadline, and the queues' threads end, also when a
// thread had barely started.
TEST(SerialQueue, DestroyedRightAfterCreationDoesNotHang) {
    // Shared with the thread, which a hang would leave behind after the test.
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::thread([finished] {
        for (int i = 0; i < 50; ++i) {
            SerialQueue queue("short-lived", QualityOfService::background);
        }
        finished->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready) << "a destructor hangs";
    EXPECT_TRUE(eventually([&] { return threadsNamed("short-lived") == 0; }))
        << threadsNamed("short-lived") << " threads outlived their queue";
}

TEST(SerialQueue, DropsPendingJobsAndTheirCapturesWhenDestroyed) {
    auto token = std::make_shared<int>(0);
    {
        SerialQueue queue("q", QualityOfService::utility);
        queue.after(std::chrono::hours(1), [token] {});
        drain(queue);
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(SerialQueue, MayBeDestroyedFromOneOfItsOwnJobs) {
    auto queue = std::make_shared<SerialQueue>("self", QualityOfService::standard);
    std::promise<void> testLetGo;
    std::promise<void> released;
    auto done = released.get_future();
    // Once the test has let go, the job holds the last reference: dropping it inside the job
    // destroys the queue on its own thread, which must then finish cleanly.
    // The queue's thread names itself once it runs.
    ASSERT_TRUE(eventually([&] { return threadsNamed("self") == 1; }));
    const std::weak_ptr<SerialQueue> watch = queue;
    queue->async([q = queue, letGo = testLetGo.get_future().share(), &released]() mutable {
        letGo.wait();
        q.reset();
        released.set_value();
    });
    queue.reset();
    EXPECT_FALSE(watch.expired()) << "the job holds the queue";
    testLetGo.set_value();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready)
        << "the job did not finish after destroying its queue";
    EXPECT_TRUE(watch.expired());
    // The queue's thread ends by itself once the job returns.
    EXPECT_TRUE(eventually([&] { return threadsNamed("self") == 0; }))
        << "the queue's thread is still running";
}

TEST(SerialQueueFactory, MakesLabelledQueues) {
    SerialQueueFactory factory;
    auto q = factory.makeSerialQueue(queueLabel("video"), QualityOfService::userInteractive);
    EXPECT_EQ(q->label(), "app.corvane.Ostrel.video");
    std::promise<bool> current;
    q->async([&] { current.set_value(q->isCurrent()); });
    EXPECT_TRUE(current.get_future().get());
}

TEST(RunLoop, RunsOnTheCallingThreadUntilStopped) {
    RunLoop loop("main");
    std::vector<int> order;
    std::thread poster([&] {
        loop.async([&] { order.push_back(1); });
        loop.async([&] {
            order.push_back(loop.isCurrent() ? 2 : -2);
            loop.stop();
        });
        loop.async([&] { order.push_back(3); });  // stays queued for the next run
    });
    loop.run();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(loop.isCurrent());

    loop.async([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoop, StopBeforeRunMakesRunReturnAtOnce) {
    RunLoop loop("main");
    loop.stop();
    loop.run();  // returns: the stop was not lost
    bool ran = false;
    loop.async([&] {
        ran = true;
        loop.stop();
    });
    loop.run();  // the earlier stop was consumed, so this run runs the job
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane::dispatch
