#include "platform/dispatch/manual_run_loop.h"

#include <algorithm>

namespace corvane::dispatch {
namespace {

bool later(const auto& a, const auto& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
}

}  // namespace

class ManualRunLoop::LoopQueue final : public Queue {
public:
    LoopQueue(ManualRunLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}

    [[nodiscard]] std::string_view label() const override { return label_; }
    [[nodiscard]] const Clock& clock() const override { return loop_.clock_; }
    void async(Job job) override { loop_.post(this, loop_.clock_.now(), std::move(job)); }
    void at(std::uint64_t deadline, Job job) override { loop_.post(this, deadline, std::move(job)); }
    [[nodiscard]] bool isCurrent() const override { return loop_.running_ == this; }

private:
    ManualRunLoop& loop_;
    std::string label_;
};

std::shared_ptr<Queue> ManualRunLoop::makeSerialQueue(std::string label, QualityOfService) {
    return std::make_shared<LoopQueue>(*this, std::move(label));
}

void ManualRunLoop::post(const Queue* queue, std::uint64_t deadline, Job job) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{deadline, nextSequence_++, queue, std::move(job)});
    std::push_heap(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return later(a, b); });
}

std::optional<ManualRunLoop::Entry> ManualRunLoop::popDue(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.front().deadline > limit) {
        return std::nullopt;
    }
    std::pop_heap(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return later(a, b); });
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    return e;
}

std::size_t ManualRunLoop::runUntilIdle() { return advanceTo(clock_.now()); }

std::size_t ManualRunLoop::advance(Duration d) { return advanceTo(deadlineAfter(clock_.now(), d)); }

std::size_t ManualRunLoop::advanceTo(std::uint64_t t) {
    std::size_t ran = 0;
    while (auto entry = popDue(std::max(t, clock_.now()))) {
        clock_.set(entry->deadline);
        const Queue* previous = running_;
        running_ = entry->queue;
        entry->job();
        running_ = previous;
        ++ran;
    }
    clock_.set(t);
    return ran;
}

std::size_t ManualRunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<std::uint64_t> ManualRunLoop::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.front().deadline;
}

}  // namespace corvane::dispatch
