#pragma once
// A cancellable job: it can be scheduled on a queue, performed at once on the caller's
// thread, and cancelled. A cancelled item that has not started never runs from a queue;
// a run already under way is not interrupted. perform() runs the job whatever its state.
// Thread: any thread.

#include <atomic>
#include <memory>

#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

class WorkItem : public std::enable_shared_from_this<WorkItem> {
  public:
    [[nodiscard]] static std::shared_ptr<WorkItem> make(Job job);

    void perform() {
        if (job_) {
            job_();
        }
    }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    [[nodiscard]] bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Schedules the item on `queue`; it is skipped if cancelled by then.
    void scheduleAfter(Queue& queue, Duration delay);
    void scheduleAsync(Queue& queue);

    explicit WorkItem(Job job) : job_(std::move(job)) {}

  private:
    Job queuedJob();

    Job job_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace corvane::dispatch
