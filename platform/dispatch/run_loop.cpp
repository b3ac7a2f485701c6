#include "platform/dispatch/run_loop.h"

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>

namespace corvane::dispatch {
namespace {

thread_local const Queue* tCurrentQueue = nullptr;

// Restores the calling thread's current queue when a job returns (jobs may nest run loops).
class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(const Queue* q) : previous_(tCurrentQueue) { tCurrentQueue = q; }
    ~CurrentQueueScope() { tCurrentQueue = previous_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  private:
    const Queue* previous_;
};

std::chrono::steady_clock::time_point toTimePoint(std::uint64_t hostTime) {
    // steady_clock is CLOCK_MONOTONIC on Linux, the same time base as MonotonicClock.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(hostTime));
}

int niceFor(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::userInteractive:
        case QualityOfService::userInitiated:
        case QualityOfService::standard:
            return 0;  // raising priority needs privileges; keep the default
        case QualityOfService::utility:
            return 5;
        case QualityOfService::background:
            return 10;
    }
    return 0;
}

}  // namespace

RunLoop::RunLoop(std::string label) : label_(std::move(label)) {}

RunLoop::~RunLoop() = default;

void RunLoop::async(Job job) {
    {
        // An async job is due now, not at time zero: delayed jobs that fell due earlier
        // still run first, and a stream of async jobs cannot starve them. Reading the clock
        // under the lock keeps deadlines in the order of the sequence numbers.
        std::lock_guard lock(mutex_);
        entries_.push(Entry{MonotonicClock::shared().now(), nextSequence_++, std::move(job)});
    }
    wake_.notify_one();
}

void RunLoop::at(std::uint64_t deadline, Job job) {
    {
        std::lock_guard lock(mutex_);
        entries_.push(Entry{deadline, nextSequence_++, std::move(job)});
    }
    wake_.notify_one();
}

bool RunLoop::isCurrent() const {
    return tCurrentQueue == this;
}

void RunLoop::run() {
    CurrentQueueScope scope(this);
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        if (entries_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const std::uint64_t deadline = entries_.top().deadline;
        if (deadline > MonotonicClock::shared().now()) {
            wake_.wait_until(lock, toTimePoint(deadline));
            continue;
        }
        Job job = std::move(const_cast<Entry&>(entries_.top()).job);
        entries_.pop();
        lock.unlock();
        job();
        job = nullptr;  // release what the job captured before taking the lock again
        lock.lock();
    }
    stopRequested_ = false;  // consumed: the next run() runs
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : loop_(std::make_shared<RunLoop>(std::move(label))) {
    thread_ = std::thread([loop = loop_, qos] {
        // Thread names are limited to 15 characters; the role at the end of the label is
        // what tells queues apart in a debugger.
        std::string name(loop->label());
        if (auto dot = name.rfind('.'); dot != std::string::npos) {
            name = name.substr(dot + 1);
        }
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        if (int nice = niceFor(qos); nice != 0) {
            setpriority(PRIO_PROCESS, 0, nice);  // per-thread on Linux; best effort
        }
        loop->run();
    });
}

SerialQueue::~SerialQueue() {
    loop_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went away inside one of our own jobs
    } else {
        thread_.join();
    }
}

}  // namespace corvane::dispatch
