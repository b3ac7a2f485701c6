#pragma once
// A queue of fixed capacity: enqueue fails when full, dequeue yields nothing when empty.
// Thread: any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace corvane::media {

template <class T>
class SimpleQueue {
public:
    explicit SimpleQueue(std::int32_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}

    [[nodiscard]] std::int32_t capacity() const { return capacity_; }
    [[nodiscard]] std::int32_t count() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::int32_t>(items_.size());
    }
    [[nodiscard]] bool enqueue(T item) {
        std::lock_guard lock(mutex_);
        if (static_cast<std::int32_t>(items_.size()) >= capacity_) {
            return false;
        }
        items_.push_back(std::move(item));
        return true;
    }
    [[nodiscard]] std::optional<T> dequeue() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace corvane::media
