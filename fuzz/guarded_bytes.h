#pragma once
// Bytes that end exactly where an inaccessible page begins, so that reading or writing one
// byte past them faults at once, also inside libraries the sanitizers do not instrument
// (libyuv, libjpeg from the system).
// Thread: one thread.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace corvane::fuzz {

class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t pages = (size + page - 1) / page;
        mappedSize_ = (pages + 1) * page;
        void* base = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::abort();
        }
        mapping_ = static_cast<std::uint8_t*>(base);
        if (::mprotect(mapping_ + pages * page, page, PROT_NONE) != 0) {
            std::abort();
        }
        data_ = mapping_ + pages * page - size;
    }
    explicit GuardedBytes(std::span<const std::uint8_t> bytes) : GuardedBytes(bytes.size()) {
        if (!bytes.empty()) {
            std::memcpy(data_, bytes.data(), bytes.size());
        }
    }
    ~GuardedBytes() { ::munmap(mapping_, mappedSize_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    [[nodiscard]] std::uint8_t* data() { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    std::size_t size_ = 0;
    std::size_t mappedSize_ = 0;
    std::uint8_t* mapping_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

}  // namespace corvane::fuzz
