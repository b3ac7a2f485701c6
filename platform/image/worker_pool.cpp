#include "platform/image/worker_pool.h"

#include <atomic>
#include <memory>

namespace corvane::image {

WorkerPool::WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { workerLoop(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        LockGuard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void WorkerPool::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            LockGuard lock(mutex_);
            while (!stopping_ && jobs_.empty()) {
                wake_.wait(mutex_);
            }
            if (jobs_.empty()) {
                return;  // stopping
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void WorkerPool::run(int count, const std::function<void(int)>& task) {
    if (count <= 0) {
        return;
    }
    // Shared by the helpers; a helper that starts after the work is gone just returns.
    struct Batch {
        std::atomic<int> next{0};
        std::mutex mutex;
        std::condition_variable done;
        int finished = 0;  // guarded by mutex
    };
    auto batch = std::make_shared<Batch>();
    const int total = count;
    auto drain = [batch, total, &task] {
        int mine = 0;
        for (int i; (i = batch->next.fetch_add(1)) < total; ++mine) {
            task(i);
        }
        if (mine > 0) {
            std::lock_guard lock(batch->mutex);
            batch->finished += mine;
            if (batch->finished == total) {
                batch->done.notify_all();
            }
        }
    };
    const int helpers = std::min(threadCount(), count - 1);
    if (helpers > 0) {
        {
            LockGuard lock(mutex_);
            for (int i = 0; i < helpers; ++i) {
                jobs_.emplace_back(drain);
            }
        }
        wake_.notify_all();
    }
    drain();
    std::unique_lock lock(batch->mutex);
    batch->done.wait(lock, [&] { return batch->finished == total; });
}

}  // namespace corvane::image
