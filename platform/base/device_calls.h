#pragma once
// The kernel calls on a device node that both V4L2 seams make (the camera's and the
// loopback device's), each in one form: a call interrupted by a signal is made again, and a
// failure comes back as the negative errno.
// Thread: any thread; each call is as safe as the kernel call it makes.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::device_calls {

// Read-write and non-blocking, closed on exec.
inline int open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

inline int ioctl(int fd, unsigned long request, void* argument) {
    int rc;
    do {
        rc = ::ioctl(fd, request, argument);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -errno : 0;
}

// Shared and writable; nullptr on failure.
inline void* mmap(int fd, std::size_t length, std::int64_t offset) {
    void* p =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}

inline ssize_t write(int fd, const void* data, std::size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

}  // namespace corvane::device_calls
