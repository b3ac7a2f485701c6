#pragma once
// The in-process watchers of an output stream (the daemon's own outputs): each gets every
// frame the stream sends, as it came. Removing a watcher waits for a call of its handler in
// progress on another thread, so that once remove() returns the handler is never called
// again; removal from inside the handler itself takes effect when the handler returns.
// Thread: any thread; deliver() calls handlers on the caller's thread, one frame at a time.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/client.h"

namespace corvane::cmio {

class OutputWatchers {
  public:
    class Entry {
      public:
        explicit Entry(FrameHandler handler) : handler_(std::move(handler)) {}

      private:
        friend class OutputWatchers;
        Mutex callMutex_;
        const FrameHandler handler_;
        std::atomic<bool> gone_{false};
        std::atomic<std::thread::id> caller_{};
    };

    [[nodiscard]] std::shared_ptr<Entry> add(FrameHandler handler) EXCLUDES(mutex_);
    void remove(const std::shared_ptr<Entry>& entry) EXCLUDES(mutex_);
    [[nodiscard]] bool empty() const EXCLUDES(mutex_);
    void deliver(const ReceivedFrame& frame) const EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

}  // namespace corvane::cmio
