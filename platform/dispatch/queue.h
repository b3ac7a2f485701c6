#pragma once
// A serial queue runs its jobs one at a time: async jobs in submission order, delayed jobs
// at their deadline (ties in submission order). An async job is due when it is submitted, so
// delayed jobs that fell due before it run first. Real queues run on a thread of their own
// (SerialQueue) or on the thread that runs a RunLoop (the main queue of headless programs);
// in tests every queue is a view of one ManualRunLoop that the test drives.
// Thread: every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"

namespace corvane::dispatch {

using Job = std::function<void()>;

// A hint for the scheduler; real queues map it to a thread priority where allowed.
enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

class Queue {
  public:
    virtual ~Queue() = default;

    [[nodiscard]] virtual std::string_view label() const = 0;
    [[nodiscard]] virtual const Clock& clock() const = 0;

    virtual void async(Job job) = 0;
    // Runs `job` at host time `deadline` of clock() or as soon as possible after it.
    virtual void at(std::uint64_t deadline, Job job) = 0;
    void after(Duration delay, Job job) { at(deadlineAfter(clock().now(), delay), std::move(job)); }

    // True while the calling thread is running a job of this queue.
    [[nodiscard]] virtual bool isCurrent() const = 0;
};

// Makes the serial queues a component needs, so that tests can hand it manual ones.
class QueueFactory {
  public:
    virtual ~QueueFactory() = default;
    [[nodiscard]] virtual std::shared_ptr<Queue> makeSerialQueue(std::string label,
                                                                 QualityOfService qos) = 0;
};

}  // namespace corvane::dispatch
