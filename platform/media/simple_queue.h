#pragma once
// A queue of fixed capacity: enqueue fails when full, dequeue yields nothing when empty.
// A ring of `capacity` slots reserved at construction: enqueue and dequeue never allocate.
// Thread: any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace corvane::media {

template <class T>
class SimpleQueue {
  public:
    // A negative capacity is taken as 0: such a queue is always full.
    explicit SimpleQueue(std::int32_t capacity)
        : capacity_(capacity < 0 ? 0 : capacity), slots_(static_cast<std::size_t>(capacity_)) {}
    SimpleQueue(const SimpleQueue&) = delete;
    SimpleQueue& operator=(const SimpleQueue&) = delete;

    [[nodiscard]] std::int32_t capacity() const { return capacity_; }
    [[nodiscard]] std::int32_t count() const EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        return static_cast<std::int32_t>(count_);
    }
    // Takes the item only when there is room; a refused item is destroyed with the call.
    [[nodiscard]] bool enqueue(T item) EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        if (count_ == slots_.size()) {
            return false;
        }
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
        ++count_;
        return true;
    }
    [[nodiscard]] std::optional<T> dequeue() EXCLUDES(mutex_) {
        std::optional<T> item;
        LockGuard lock(mutex_);
        if (count_ == 0) {
            return item;
        }
        item.swap(slots_[head_]);  // leaves the slot empty: the queue keeps no reference
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return item;
    }

  private:
    const std::int32_t capacity_;
    mutable Mutex mutex_;
    std::vector<std::optional<T>> slots_ GUARDED_BY(mutex_);
    std::size_t head_ GUARDED_BY(mutex_) = 0;
    std::size_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvane::media
