#include "platform/dispatch/work_item.h"

namespace corvane::dispatch {

std::shared_ptr<WorkItem> WorkItem::make(Job job) {
    return std::make_shared<WorkItem>(std::move(job));
}

Job WorkItem::queuedJob() {
    // The queue keeps the item alive until its deadline, as a scheduled block would be.
    return [self = shared_from_this()] {
        if (!self->isCancelled()) {
            self->perform();
        }
    };
}

void WorkItem::scheduleAfter(Queue& queue, Duration delay) {
    queue.after(delay, queuedJob());
}

void WorkItem::scheduleAsync(Queue& queue) {
    queue.async(queuedJob());
}

}  // namespace corvane::dispatch
