#pragma once
// One client's queue on a sink stream, as both camera systems keep it: up to `capacity`
// frames wait for the extension's consume requests and requests wait for frames, each in
// order, and a frame meets the oldest waiting request. A reopened queue starts empty; the
// requests waiting stay (they belong to the extension's loop, not to the queue).
// Thread: not thread-safe; its owner's lock or thread. A Delivery's completion is to be
// called outside any lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cmio/extension.h"

namespace corvane::cmio {

class SinkQueue {
  public:
    struct Delivery {
        ConsumeCompletion completion;
        ConsumeResult result;
    };

    void open(std::int32_t capacity) {
        capacity_ = capacity;
        open_ = true;
        frames_.clear();
    }
    [[nodiscard]] bool isOpen() const { return open_; }
    [[nodiscard]] std::int32_t capacity() const { return capacity_; }
    // Frames waiting for a request.
    [[nodiscard]] std::int32_t count() const { return static_cast<std::int32_t>(frames_.size()); }
    [[nodiscard]] bool full() const { return count() >= capacity_; }
    [[nodiscard]] std::size_t waitingRequests() const { return waiting_.size(); }

    // False (and nothing kept) when the queue is not open or full; a waiting request then
    // gets the frame through `delivery`.
    bool enqueue(std::uint64_t sequence, SampleBufferPtr sample,
                 std::optional<Delivery>& delivery) {
        if (!open_ || full()) {
            return false;
        }
        frames_.emplace_back(sequence, std::move(sample));
        if (!waiting_.empty()) {
            ConsumeCompletion completion = std::move(waiting_.front());
            waiting_.pop_front();
            delivery = take(std::move(completion));
        }
        return true;
    }
    // The oldest frame for this request, or none: the request then waits for one.
    [[nodiscard]] std::optional<Delivery> consume(ConsumeCompletion completion) {
        if (frames_.empty()) {
            waiting_.push_back(std::move(completion));
            return std::nullopt;
        }
        return take(std::move(completion));
    }
    // The requests still waiting, for their owner to end (the client went, or the system).
    [[nodiscard]] std::vector<ConsumeCompletion> takeWaiting() {
        std::vector<ConsumeCompletion> out(std::make_move_iterator(waiting_.begin()),
                                           std::make_move_iterator(waiting_.end()));
        waiting_.clear();
        return out;
    }

  private:
    Delivery take(ConsumeCompletion completion) {
        auto [sequence, sample] = std::move(frames_.front());
        frames_.pop_front();
        return Delivery{std::move(completion), ConsumeResult{std::move(sample), sequence, 0,
                                                             !frames_.empty(), std::nullopt}};
    }

    std::int32_t capacity_ = 0;
    bool open_ = false;
    std::deque<std::pair<std::uint64_t, SampleBufferPtr>> frames_;
    std::deque<ConsumeCompletion> waiting_;
};

}  // namespace corvane::cmio
