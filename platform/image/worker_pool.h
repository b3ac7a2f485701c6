#pragma once
// A few threads that help with the rows of large renders. `run(n, task)` calls task(0..n-1)
// spread over the caller and the workers and returns when all have finished; the caller
// works too, so a busy pool only makes a render slower, never stuck.
// Thread: any thread; several runs may overlap. Made and destroyed by the context's owner.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace corvane::image {

class WorkerPool {
  public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] int threadCount() const { return static_cast<int>(threads_.size()); }
    void run(int count, const std::function<void(int)>& task);

  private:
    void workerLoop();

    Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::image
