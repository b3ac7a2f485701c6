#pragma once
// A thread of its own that waits for one descriptor to become readable and calls back each
// time, for the kernel's notification descriptors (a udev monitor, inotify) whose waits must
// hold up no queue. The watch does not own the descriptor.
// Lifecycle: the thread starts with the watch; destroying the watch wakes the thread (an
// eventfd beside the descriptor) and joins it, so the callback never runs after that. The
// watch also ends by itself when the descriptor fails or hangs up, as nothing can follow.
// Threads: construct and destroy on one thread; the callback runs on the watch's thread.

#include <functional>
#include <thread>

#include "platform/base/unique_fd.h"

namespace corvane::dispatch {

class DescriptorWatch {
  public:
    DescriptorWatch(int fd, std::function<void()> onReadable);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  private:
    void run();

    int fd_;
    UniqueFd wake_;
    std::function<void()> onReadable_;
    std::thread thread_;  // last: starts once everything it reads is set
};

}  // namespace corvane::dispatch
