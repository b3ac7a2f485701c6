#pragma once
// The test substitute for every queue and timer: one loop on a ManualClock. Queues made by
// it share one list of jobs ordered by (deadline, submission). Nothing runs until the test
// calls runUntilIdle() or advance(); then exactly the jobs that fall due run, in deadline
// order, on the test's thread, with the clock set to each job's deadline as it runs.
// Thread: jobs may be posted from any thread; run*/advance* from one thread at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

class ManualRunLoop final : public QueueFactory {
public:
    explicit ManualRunLoop(ManualClock& clock) : clock_(clock) {}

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
    std::size_t advance(Duration d);
    std::size_t advanceTo(std::uint64_t t);

    [[nodiscard]] std::size_t pendingCount() const;
    [[nodiscard]] std::optional<std::uint64_t> nextDeadline() const;
    [[nodiscard]] ManualClock& clock() const { return clock_; }

private:
    class LoopQueue;
    struct Entry {
        std::uint64_t deadline;
        std::uint64_t sequence;
        const Queue* queue;
        Job job;
    };
    void post(const Queue* queue, std::uint64_t deadline, Job job);
    // Pops the earliest entry due at or before `limit`.
    std::optional<Entry> popDue(std::uint64_t limit);

    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // heap ordered by (deadline, sequence); guarded by mutex_
    std::uint64_t nextSequence_ = 0;
    const Queue* running_ = nullptr;  // set while a job runs (test thread only)
    friend class LoopQueue;
};

}  // namespace corvane::dispatch
