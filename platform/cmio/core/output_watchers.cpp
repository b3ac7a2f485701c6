#include "platform/cmio/core/output_watchers.h"

#include <algorithm>

namespace corvane::cmio {

std::shared_ptr<OutputWatchers::Entry> OutputWatchers::add(FrameHandler handler) {
    auto entry = std::make_shared<Entry>(std::move(handler));
    LockGuard lock(mutex_);
    entries_.push_back(entry);
    return entry;
}

void OutputWatchers::remove(const std::shared_ptr<Entry>& entry) {
    if (!entry) {
        return;
    }
    {
        LockGuard lock(mutex_);
        std::erase(entries_, entry);
    }
    entry->gone_.store(true);
    if (entry->caller_.load() == std::this_thread::get_id()) {
        return;  // called from its own handler, which holds the call lock
    }
    LockGuard wait(entry->callMutex_);  // a call in progress ends first
}

bool OutputWatchers::empty() const {
    LockGuard lock(mutex_);
    return entries_.empty();
}

void OutputWatchers::deliver(const ReceivedFrame& frame) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        LockGuard lock(mutex_);
        entries = entries_;
    }
    for (const auto& entry : entries) {
        LockGuard call(entry->callMutex_);
        if (entry->gone_.load() || !entry->handler_) {
            continue;
        }
        entry->caller_.store(std::this_thread::get_id());
        entry->handler_(frame);
        entry->caller_.store(std::thread::id{});
    }
}

}  // namespace corvane::cmio
