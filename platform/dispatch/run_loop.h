#pragma once
// Real queues on the monotonic clock.
//
// RunLoop: a queue whose jobs run on whichever thread calls run(), until stop(). Headless
// programs and the camera extension run their main queue this way. A stop() that comes
// before run() makes that run() return at once; either way the next run() starts afresh.
// SerialQueue: a RunLoop on a thread of its own, joined when the queue is destroyed; jobs
// still pending then are dropped. The queue may be destroyed from one of its own jobs: its
// thread then finishes that job and ends on its own.
// Threads: jobs are queued (async, after) and stop() called from any thread; the jobs run one
// at a time on the thread that runs the loop.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

class RunLoop final : public Queue {
  public:
    explicit RunLoop(std::string label);
    ~RunLoop() override;

    [[nodiscard]] std::string_view label() const override { return label_; }
    [[nodiscard]] const Clock& clock() const override { return MonotonicClock::shared(); }
    void async(Job job) override;
    void at(std::uint64_t deadline, Job job) override;
    [[nodiscard]] bool isCurrent() const override;

    // Runs jobs on the calling thread until stop() is called (from any thread or a job).
    void run();
    void stop();

  private:
    struct Entry {
        std::uint64_t deadline;
        std::uint64_t sequence;
        Job job;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };

    const std::string label_;
    // std::mutex rather than corvane::Mutex: the condition variable needs it; every field
    // below is guarded by it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
    std::uint64_t nextSequence_ = 0;
    bool stopRequested_ = false;
};

class SerialQueue final : public Queue {
  public:
    SerialQueue(std::string label, QualityOfService qos);
    ~SerialQueue() override;

    [[nodiscard]] std::string_view label() const override { return loop_->label(); }
    [[nodiscard]] const Clock& clock() const override { return loop_->clock(); }
    void async(Job job) override { loop_->async(std::move(job)); }
    void at(std::uint64_t deadline, Job job) override { loop_->at(deadline, std::move(job)); }
    [[nodiscard]] bool isCurrent() const override { return loop_->isCurrent(); }

  private:
    // Shared with the thread, which may outlive this object when the last reference to the
    // queue goes inside one of its jobs.
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
};

class SerialQueueFactory final : public QueueFactory {
  public:
    [[nodiscard]] std::shared_ptr<Queue> makeSerialQueue(std::string label,
                                                         QualityOfService qos) override {
        return std::make_shared<SerialQueue>(std::move(label), qos);
    }
};

}  // namespace corvane::dispatch
