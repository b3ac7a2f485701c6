#include "platform/media/pixel_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane::media {
namespace {

constexpr std::size_t kRowAlignment = 64;
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

std::atomic<std::uint64_t> gNextId{1};

std::size_t alignedRow(int width) {
    const std::size_t raw = static_cast<std::size_t>(width) * 4;
    return (raw + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

bool geometryOk(int width, int height, std::size_t bytesPerRow) {
    constexpr int kMaxSide = 16384;
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           bytesPerRow >= static_cast<std::size_t>(width) * 4 && bytesPerRow % 4 == 0 &&
           bytesPerRow <=
               std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height);
}

}  // namespace

PixelBuffer::PixelBuffer(int width, int height, std::size_t bytesPerRow, std::uint8_t* data,
                         UniqueFd fd, bool writable)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      data_(data),
      fd_(std::move(fd)),
      writable_(writable),
      id_(gNextId.fetch_add(1, std::memory_order_relaxed)),
      mapped_(fd_.valid()) {}

PixelBuffer::PixelBuffer(AnonymousMapping, int width, int height, std::size_t bytesPerRow,
                         std::uint8_t* data)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      data_(data),
      writable_(true),
      id_(gNextId.fetch_add(1, std::memory_order_relaxed)),
      mapped_(true) {}

PixelBuffer::~PixelBuffer() {
    if (mapped_) {
        ::munmap(data_, dataSize());
    } else {
        std::free(data_);
    }
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, Options options) {
    const std::size_t bpr = alignedRow(width > 0 ? width : 0);
    if (!geometryOk(width, height, bpr)) {
        return nullptr;
    }
    const std::size_t size = bpr * static_cast<std::size_t>(height);
    if (!options.shareable) {
        // An anonymous mapping rather than the heap: page-aligned, and zero without
        // touching (and faulting in) every page at creation.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return nullptr;
        }
        return std::make_shared<PixelBuffer>(AnonymousMapping{}, width, height, bpr,
                                             static_cast<std::uint8_t*>(p));
    }
    UniqueFd fd(::memfd_create("corvane-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    // Sealed before it is ever shared: fixed size, and our mapping is the only writable one.
    if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
        ::munmap(p, size);
        return nullptr;
    }
    return std::make_shared<PixelBuffer>(width, height, bpr, static_cast<std::uint8_t*>(p),
                                         std::move(fd), true);
}

PixelBuffer::Imported PixelBuffer::importShared(UniqueFd fd, int width, int height,
                                                std::size_t bytesPerRow) {
    if (!geometryOk(width, height, bytesPerRow)) {
        return {nullptr, ImportError::badGeometry};
    }
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) {
        return {nullptr, ImportError::notMemfd};
    }
    if ((seals & kRequiredSeals) != kRequiredSeals) {
        return {nullptr, ImportError::notSealed};
    }
    const std::size_t size = bytesPerRow * static_cast<std::size_t>(height);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) < size) {
        return {nullptr, ImportError::tooSmall};
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        return {nullptr, ImportError::mapFailed};
    }
    return {std::make_shared<PixelBuffer>(width, height, bytesPerRow, static_cast<std::uint8_t*>(p),
                                          std::move(fd), false),
            ImportError::none};
}

bool PixelBuffer::lock(LockFlags flags) {
    if (flags == LockFlags::readWrite && !writable_) {
        return false;
    }
    lockCount_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void PixelBuffer::unlock(LockFlags) {
    // An unbalanced unlock is ignored rather than leaving the count negative, which would
    // hide the base address from the next lock.
    int current = lockCount_.load(std::memory_order_acquire);
    while (current > 0 &&
           !lockCount_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
    }
}

std::uint8_t* PixelBuffer::baseAddress() const {
    return lockCount_.load(std::memory_order_acquire) > 0 ? data_ : nullptr;
}

}  // namespace corvane::media
