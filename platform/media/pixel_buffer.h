#pragma once
// Pixel buffers: 32-bit BGRA images with width, height and bytes per row, shared by counted
// reference (std::shared_ptr). The pixels live either in plain memory or, when the buffer is
// shareable, in a memfd that another process can map. A shareable buffer is sealed before
// anyone else sees it: it cannot shrink or grow (so a mapping never faults with SIGBUS),
// and no new writable mapping can be made (so only its creator, through the mapping it
// already has, can change the pixels; importers map it read-only).
// The base address is reachable only between lock() and unlock(), as with the platform's
// buffers; locks nest.
// Thread: any thread; the pixels themselves are not synchronised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/unique_fd.h"

namespace corvane::media {

// Four-character codes as the platform writes them: 'BGRA' is 0x42475241.
constexpr std::uint32_t fourCharCode(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}
inline constexpr std::uint32_t kPixelFormat32BGRA = fourCharCode('B', 'G', 'R', 'A');
static_assert(kPixelFormat32BGRA == 0x42475241);

enum class LockFlags { readWrite, readOnly };

struct PixelBufferOptions {
    bool shareable = false;  // backed by a sealed memfd
};

class PixelBuffer {
  public:
    using Options = PixelBufferOptions;

    // A new BGRA buffer, zero-filled, rows aligned to 64 bytes. Null when the size is not
    // positive or the memory cannot be had.
    [[nodiscard]] static std::shared_ptr<PixelBuffer> create(int width, int height,
                                                             Options options = {});

    enum class ImportError { none, badGeometry, notSealed, tooSmall, mapFailed, notMemfd };
    struct Imported {
        std::shared_ptr<PixelBuffer> buffer;
        ImportError error = ImportError::none;
    };
    // Maps a buffer that another process shared, read-only, after checking that the memfd
    // is sealed against shrinking, growing and new writers, and is large enough for the
    // stated geometry. Takes ownership of `fd` in every case.
    [[nodiscard]] static Imported importShared(UniqueFd fd, int width, int height,
                                               std::size_t bytesPerRow);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] std::size_t bytesPerRow() const { return bytesPerRow_; }
    [[nodiscard]] std::uint32_t pixelFormat() const { return kPixelFormat32BGRA; }
    [[nodiscard]] std::size_t dataSize() const {
        return bytesPerRow_ * static_cast<std::size_t>(height_);
    }
    [[nodiscard]] bool isShareable() const { return fd_.valid(); }
    [[nodiscard]] bool isWritable() const { return writable_; }
    // The memfd of a shareable buffer (owned by the buffer), or -1.
    [[nodiscard]] int memfd() const { return fd_.get(); }
    // Unique within the process for the buffer's lifetime.
    [[nodiscard]] std::uint64_t id() const { return id_; }

    // Locking a read-only buffer for writing fails.
    [[nodiscard]] bool lock(LockFlags flags);
    void unlock(LockFlags flags);
    // The first byte of the first row while locked; null otherwise.
    [[nodiscard]] std::uint8_t* baseAddress() const;

    // Takes ownership of `data`: a mapping of `fd` when it is valid, else memory from
    // malloc. Public for make_shared; buffers come from create() and importShared().
    PixelBuffer(int width, int height, std::size_t bytesPerRow, std::uint8_t* data, UniqueFd fd,
                bool writable);

  private:
    struct AnonymousMapping {};  // passkey: `data` is an anonymous mapping of dataSize()

  public:
    PixelBuffer(AnonymousMapping, int width, int height, std::size_t bytesPerRow,
                std::uint8_t* data);

  private:
    const int width_;
    const int height_;
    const std::size_t bytesPerRow_;
    std::uint8_t* const data_;
    UniqueFd fd_;
    const bool writable_;
    const std::uint64_t id_;
    std::atomic<int> lockCount_{0};
    const bool mapped_;  // munmap, not free, at the end
};

// Locks for the scope; check locked() (or base()) before touching pixels.
class ScopedPixelLock {
  public:
    ScopedPixelLock(PixelBuffer& buffer, LockFlags flags)
        : buffer_(buffer), flags_(flags), locked_(buffer.lock(flags)) {}
    ~ScopedPixelLock() {
        if (locked_) {
            buffer_.unlock(flags_);
        }
    }
    ScopedPixelLock(const ScopedPixelLock&) = delete;
    ScopedPixelLock& operator=(const ScopedPixelLock&) = delete;
    [[nodiscard]] bool locked() const { return locked_; }
    [[nodiscard]] std::uint8_t* base() const { return locked_ ? buffer_.baseAddress() : nullptr; }

  private:
    PixelBuffer& buffer_;
    LockFlags flags_;
    bool locked_;
};

}  // namespace corvane::media
