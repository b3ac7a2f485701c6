#pragma once
// The desktop program's main queue: jobs run on the Qt event loop of the thread that made
// the queue (the GUI thread), in the order every dispatch queue keeps (deadline, then
// submission). One precise single-shot Qt timer stands for the earliest deadline; posting
// from another thread wakes the loop with one queued call, so a burst of async jobs costs
// one wake-up, not one event each.
// Deadlines are host times of clock(): with a ManualClock, a test moves the clock and calls
// runDue() (or lets the Qt loop run), so nothing waits for real time to pass.
// Thread: every Queue operation may be called from any thread; construct, runDue and
// destroy on the GUI thread. isCurrent() is true on the GUI thread, which is the main
// queue's thread whether or not one of its jobs is running.

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/dispatch/queue.h"

class QObject;
class QTimer;
class QThread;

namespace corvane::ui {

class QtMainQueue final : public dispatch::Queue {
  public:
    explicit QtMainQueue(std::string label,
                         const dispatch::Clock& clock = dispatch::MonotonicClock::shared());
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    [[nodiscard]] std::string_view label() const override { return label_; }
    [[nodiscard]] const dispatch::Clock& clock() const override { return clock_; }
    void async(dispatch::Job job) override;
    void at(std::uint64_t deadline, dispatch::Job job) override;
    [[nodiscard]] bool isCurrent() const override;

    // Runs every job due at clock().now(), including jobs they post for now, then arms the
    // timer for the next deadline. Returns the number of jobs run.
    std::size_t runDue();
    // The delay the Qt timer is armed with, none when nothing waits (for tests).
    [[nodiscard]] std::optional<int> armedMilliseconds() const;

  private:
    struct Entry {
        std::uint64_t deadline;
        std::uint64_t sequence;
        dispatch::Job job;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };

    void post(std::uint64_t deadline, dispatch::Job job) EXCLUDES(mutex_);
    void arm() EXCLUDES(mutex_);

    const std::string label_;
    const dispatch::Clock& clock_;
    QThread* const thread_;
    std::unique_ptr<QObject> receiver_;  // context of queued wake-ups, on the GUI thread
    QTimer* timer_;                      // child of receiver_

    mutable Mutex mutex_;
    std::priority_queue<Entry, std::vector<Entry>, Later> entries_ GUARDED_BY(mutex_);
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
    bool wakePosted_ GUARDED_BY(mutex_) = false;  // a queued runDue() is on its way
};

}  // namespace corvane::ui
