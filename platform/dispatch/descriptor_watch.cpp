#include "platform/dispatch/descriptor_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane::dispatch {

DescriptorWatch::DescriptorWatch(int fd, std::function<void()> onReadable)
    : fd_(fd),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      onReadable_(std::move(onReadable)),
      thread_([this] { run(); }) {}

DescriptorWatch::~DescriptorWatch() {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void DescriptorWatch::run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            onReadable_();
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
    }
}

}  // namespace corvane::dispatch
