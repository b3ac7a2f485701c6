#include "platform/media/pixel_buffer_pool.h"

#include <vector>

#include "platform/base/thread_annotations.h"

namespace corvane::media {

struct PixelBufferPool::State {
    explicit State(PixelBufferAttributes a) : attributes(a) {}
    const PixelBufferAttributes attributes;
    Mutex mutex;
    std::vector<std::shared_ptr<PixelBuffer>> free GUARDED_BY(mutex);
    std::size_t outstanding GUARDED_BY(mutex) = 0;
};

namespace {

// Hands out `storage` wrapped in a reference whose end gives the storage back to the pool.
std::shared_ptr<PixelBuffer> lend(const std::shared_ptr<PixelBufferPool::State>& state,
                                  std::shared_ptr<PixelBuffer> storage) {
    PixelBuffer* raw = storage.get();
    std::weak_ptr<PixelBufferPool::State> weak = state;
    return std::shared_ptr<PixelBuffer>(raw,
                                        [weak, storage = std::move(storage)](PixelBuffer*) mutable {
                                            if (auto s = weak.lock()) {
                                                LockGuard lock(s->mutex);
                                                --s->outstanding;
                                                s->free.push_back(std::move(storage));
                                            } else {
                                                // The pool is gone: free the buffer now, not when
                                                // the last weak reference to the handed-out pointer
                                                // (which keeps this deleter) goes.
                                                storage.reset();
                                            }
                                        });
}

}  // namespace

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelBufferAttributes attributes) {
    if (attributes.width <= 0 || attributes.height <= 0 ||
        attributes.pixelFormat != kPixelFormat32BGRA) {
        return nullptr;
    }
    return std::make_shared<PixelBufferPool>(std::make_shared<State>(attributes));
}

PixelBufferPool::PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

PixelBufferPool::~PixelBufferPool() = default;

PoolResult PixelBufferPool::createPixelBuffer(std::optional<std::size_t> allocationThreshold) {
    std::shared_ptr<PixelBuffer> storage;
    {
        LockGuard lock(state_->mutex);
        if (allocationThreshold && state_->outstanding >= *allocationThreshold) {
            return {PoolStatus::wouldExceedAllocationThreshold, nullptr};
        }
        if (!state_->free.empty()) {
            storage = std::move(state_->free.back());
            state_->free.pop_back();
        }
        ++state_->outstanding;  // reserved now so that concurrent requests respect the threshold
    }
    if (!storage) {
        const auto& a = state_->attributes;
        storage = PixelBuffer::create(a.width, a.height, {.shareable = a.shareable});
        if (!storage) {
            LockGuard lock(state_->mutex);
            --state_->outstanding;
            return {PoolStatus::allocationFailed, nullptr};
        }
    }
    return {PoolStatus::success, lend(state_, std::move(storage))};
}

const PixelBufferAttributes& PixelBufferPool::attributes() const {
    return state_->attributes;
}

std::size_t PixelBufferPool::outstandingCount() const {
    LockGuard lock(state_->mutex);
    return state_->outstanding;
}

std::size_t PixelBufferPool::allocatedCount() const {
    LockGuard lock(state_->mutex);
    return state_->outstanding + state_->free.size();
}

}  // namespace corvane::media
