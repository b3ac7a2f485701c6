#pragma once
// The test substitute for every queue and timer: one loop on a ManualClock. Queues made by
// it share one list of jobs ordered by (deadline, submission). Nothing runs until the test
// calls runUntilIdle() or advance(); then exactly the jobs that fall due run, in deadline
// order, on the test's thread, with the clock set to each job's deadline as it runs.
// Thread: jobs may be posted from any thread; run*/advance* from one thread at a time.
// The clock must outlive the loop; queues may outlive it (their jobs are then dropped).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

class ManualRunLoop final : public QueueFactory {
  public:
    explicit ManualRunLoop(ManualClock& clock);
    ~ManualRunLoop() override;
    ManualRunLoop(const ManualRunLoop&) = delete;
    ManualRunLoop& operator=(const ManualRunLoop&) = delete;

    // A serial queue backed by this loop.
    [[nodiscard]] std::shared_ptr<Queue> makeSerialQueue(std::string label,
                                                         QualityOfService qos) override;
    [[nodiscard]] std::shared_ptr<Queue> makeQueue(std::string label) {
        return makeSerialQueue(std::move(label), QualityOfService::standard);
    }

    // Runs every job due at the current time, including jobs those jobs post for now.
    // Returns the number of jobs run.
    std::size_t runUntilIdle();
    // Moves the clock forward by `d`, running each job that falls due at its own deadline.
    // A job that itself advances the clock (a slow job) makes later jobs due accordingly.
    std::size_t advance(Duration d);
    std::size_t advanceTo(std::uint64_t t);

    [[nodiscard]] std::size_t pendingCount() const;
    [[nodiscard]] std::optional<std::uint64_t> nextDeadline() const;
    [[nodiscard]] ManualClock& clock() const { return clock_; }

    class Core;

  private:
    ManualClock& clock_;
    std::shared_ptr<Core> core_;  // shared with the queues, which may outlive the loop
};

// The loop's list of jobs; an implementation detail shared with its queues.
class ManualRunLoop::Core {
  public:
    explicit Core(ManualClock& clock) : clock_(clock) {}

    struct Entry {
        std::uint64_t deadline;
        std::uint64_t sequence;
        const Queue* queue;
        Job job;
    };

    void post(const Queue* queue, std::uint64_t deadline, Job job) EXCLUDES(mutex_);
    // Pops the earliest entry due at or before `limit`.
    std::optional<Entry> popDue(std::uint64_t limit) EXCLUDES(mutex_);
    // Drops every pending job and refuses new ones.
    void close() EXCLUDES(mutex_);

    [[nodiscard]] std::size_t pendingCount() const EXCLUDES(mutex_);
    [[nodiscard]] std::optional<std::uint64_t> nextDeadline() const EXCLUDES(mutex_);
    [[nodiscard]] ManualClock& clock() const { return clock_; }

    // The queue whose job is running on the test's thread, or null.
    std::atomic<const Queue*> running{nullptr};

  private:
    ManualClock& clock_;
    mutable Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);  // heap ordered by (deadline, sequence)
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvane::dispatch
