#include "platform/dispatch/manual_run_loop.h"

#include <algorithm>

namespace corvane::dispatch {
namespace {

struct Later {
    bool operator()(const ManualRunLoop::Core::Entry& a,
                    const ManualRunLoop::Core::Entry& b) const {
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
};

class LoopQueue final : public Queue {
  public:
    LoopQueue(std::shared_ptr<ManualRunLoop::Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    [[nodiscard]] std::string_view label() const override { return label_; }
    [[nodiscard]] const Clock& clock() const override { return core_->clock(); }
    void async(Job job) override { core_->post(this, core_->clock().now(), std::move(job)); }
    void at(std::uint64_t deadline, Job job) override {
        core_->post(this, deadline, std::move(job));
    }
    [[nodiscard]] bool isCurrent() const override {
        return core_->running.load(std::memory_order_acquire) == this;
    }

  private:
    std::shared_ptr<ManualRunLoop::Core> core_;
    std::string label_;
};

}  // namespace

void ManualRunLoop::Core::post(const Queue* queue, std::uint64_t deadline, Job job) {
    LockGuard lock(mutex_);
    if (closed_) {
        return;  // `job`, a parameter, is destroyed after the lock is released
    }
    entries_.push_back(Entry{deadline, nextSequence_++, queue, std::move(job)});
    std::push_heap(entries_.begin(), entries_.end(), Later{});
}

std::optional<ManualRunLoop::Core::Entry> ManualRunLoop::Core::popDue(std::uint64_t limit) {
    LockGuard lock(mutex_);
    if (entries_.empty() || entries_.front().deadline > limit) {
        return std::nullopt;
    }
    std::pop_heap(entries_.begin(), entries_.end(), Later{});
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    return e;
}

void ManualRunLoop::Core::close() {
    std::vector<Entry> dropped;
    {
        LockGuard lock(mutex_);
        closed_ = true;
        dropped.swap(entries_);
    }
    // Destroyed outside the lock: what the jobs captured may post (and be refused).
}

std::size_t ManualRunLoop::Core::pendingCount() const {
    LockGuard lock(mutex_);
    return entries_.size();
}

std::optional<std::uint64_t> ManualRunLoop::Core::nextDeadline() const {
    LockGuard lock(mutex_);
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.front().deadline;
}

ManualRunLoop::ManualRunLoop(ManualClock& clock)
    : clock_(clock), core_(std::make_shared<Core>(clock)) {}

ManualRunLoop::~ManualRunLoop() {
    core_->close();
}

std::shared_ptr<Queue> ManualRunLoop::makeSerialQueue(std::string label, QualityOfService) {
    return std::make_shared<LoopQueue>(core_, std::move(label));
}

std::size_t ManualRunLoop::runUntilIdle() {
    return advanceTo(clock_.now());
}

std::size_t ManualRunLoop::advance(Duration d) {
    return advanceTo(deadlineAfter(clock_.now(), d));
}

std::size_t ManualRunLoop::advanceTo(std::uint64_t t) {
    std::size_t ran = 0;
    // The limit is re-read for every job: a job that advances the clock makes more jobs due.
    while (auto entry = core_->popDue(std::max(t, clock_.now()))) {
        clock_.set(entry->deadline);
        const Queue* previous = core_->running.exchange(entry->queue, std::memory_order_acq_rel);
        entry->job();
        entry->job = nullptr;  // what the job captured goes before the next job runs
        core_->running.store(previous, std::memory_order_release);
        ++ran;
    }
    clock_.set(t);
    return ran;
}

std::size_t ManualRunLoop::pendingCount() const {
    return core_->pendingCount();
}

std::optional<std::uint64_t> ManualRunLoop::nextDeadline() const {
    return core_->nextDeadline();
}

}  // namespace corvane::dispatch
