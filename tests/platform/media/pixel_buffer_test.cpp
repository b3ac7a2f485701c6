#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/media/pixel_buffer.h"

namespace corvane::media {
namespace {

TEST(PixelBuffer, CreatesZeroedBgraBuffersWithAlignedRows) {
    struct Case {
        int width;
        int height;
        bool shareable;
        std::size_t bytesPerRow;
    };
    const Case cases[] = {
        {1920, 1080, false, 7680}, {1920, 1080, true, 7680}, {1, 1, false, 64},
        {17, 3, true, 128},        {16384, 2, false, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " shareable=" << c.shareable);
        auto buffer = PixelBuffer::create(c.width, c.height, {.shareable = c.shareable});
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->height(), c.height);
        EXPECT_EQ(buffer->bytesPerRow(), c.bytesPerRow);
        EXPECT_EQ(buffer->dataSize(), c.bytesPerRow * static_cast<std::size_t>(c.height));
        EXPECT_EQ(buffer->pixelFormat(), kPixelFormat32BGRA);
        EXPECT_EQ(buffer->isShareable(), c.shareable);
        EXPECT_EQ(buffer->memfd() >= 0, c.shareable);
        EXPECT_TRUE(buffer->isWritable());
        ScopedPixelLock lock(*buffer, LockFlags::readOnly);
        ASSERT_TRUE(lock.locked());
        ASSERT_NE(lock.base(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lock.base()) % 64, 0u);
        const std::uint8_t* p = lock.base();
        EXPECT_EQ(std::count(p, p + buffer->dataSize(), 0), static_cast<long>(buffer->dataSize()));
    }
}

TEST(PixelBuffer, RefusesSizesThatDescribeNoBuffer) {
    const std::pair<int, int> sizes[] = {{0, 1},   {1, 0},     {-1, 10},
                                         {10, -1}, {16385, 1}, {1, 16385}};
    for (auto [w, h] : sizes) {
        EXPECT_EQ(PixelBuffer::create(w, h), nullptr) << w << "x" << h;
        EXPECT_EQ(PixelBuffer::create(w, h, {.shareable = true}), nullptr) << w << "x" << h;
    }
}

TEST(PixelBuffer, BaseAddressOnlyWhileLockedAndLocksNest) {
    auto buffer = PixelBuffer::create(4, 4);
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    ASSERT_TRUE(buffer->lock(LockFlags::readWrite));
    std::uint8_t* base = buffer->baseAddress();
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(buffer->lock(LockFlags::readOnly));
    buffer->unlock(LockFlags::readOnly);
    EXPECT_EQ(buffer->baseAddress(), base);  // still locked once
    buffer->unlock(LockFlags::readWrite);
    EXPECT_EQ(buffer->baseAddress(), nullptr);

    buffer->unlock(LockFlags::readWrite);  // unbalanced: ignored
    ASSERT_TRUE(buffer->lock(LockFlags::readWrite));
    EXPECT_EQ(buffer->baseAddress(), base);
    buffer->unlock(LockFlags::readWrite);
}

TEST(PixelBuffer, IdsAreUnique) {
    auto a = PixelBuffer::create(2, 2);
    auto b = PixelBuffer::create(2, 2, {.shareable = true});
    EXPECT_NE(a->id(), b->id());
}

class SharedPixelBufferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        buffer = PixelBuffer::create(64, 16, {.shareable = true});
        ASSERT_NE(buffer, nullptr);
        fd = buffer->memfd();
    }
    UniqueFd dupFd() const { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

    std::shared_ptr<PixelBuffer> buffer;
    int fd = -1;
};

TEST_F(SharedPixelBufferTest, IsSealedAgainstShrinkingGrowingAndNewWriters) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
    const auto size = static_cast<off_t>(buffer->dataSize());

    errno = 0;
    EXPECT_EQ(::ftruncate(fd, size / 2), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(::ftruncate(fd, size * 2), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, buffer->dataSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
              MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    const char byte = 1;
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);  // the seals themselves are sealed
    EXPECT_EQ(errno, EPERM);
}

TEST_F(SharedPixelBufferTest, TheCreatorKeepsWritingThroughItsOwnMapping) {
    auto imported = PixelBuffer::importShared(dupFd(), buffer->width(), buffer->height(),
                                              buffer->bytesPerRow());
    ASSERT_EQ(imported.error, PixelBuffer::ImportError::none);
    ScopedPixelLock lock(*buffer, LockFlags::readWrite);
    std::uint8_t* pixels = lock.base();
    ASSERT_NE(pixels, nullptr);
    std::memset(pixels + buffer->bytesPerRow(), 0xAB, 4);
    ScopedPixelLock view(*imported.buffer, LockFlags::readOnly);
    const std::uint8_t* seen = view.base();
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, pixels);  // a second mapping of the same pages
    EXPECT_EQ(seen[buffer->bytesPerRow()], 0xAB);
    EXPECT_EQ(seen[0], 0);
}

TEST_F(SharedPixelBufferTest, ImportIsReadOnly) {
    auto imported = PixelBuffer::importShared(dupFd(), 64, 16, buffer->bytesPerRow());
    ASSERT_EQ(imported.error, PixelBuffer::ImportError::none);
    auto& in = *imported.buffer;
    EXPECT_FALSE(in.isWritable());
    EXPECT_TRUE(in.isShareable());
    EXPECT_EQ(in.width(), 64);
    EXPECT_EQ(in.height(), 16);
    EXPECT_EQ(in.bytesPerRow(), buffer->bytesPerRow());
    EXPECT_NE(in.id(), buffer->id());
    EXPECT_FALSE(in.lock(LockFlags::readWrite));
    EXPECT_EQ(in.baseAddress(), nullptr);
    ASSERT_TRUE(in.lock(LockFlags::readOnly));
    // The mapping cannot be made writable either.
    const auto pageStart =
        reinterpret_cast<std::uintptr_t>(in.baseAddress()) & ~std::uintptr_t{4095};
    errno = 0;
    EXPECT_EQ(::mprotect(reinterpret_cast<void*>(pageStart), 4096, PROT_READ | PROT_WRITE), -1);
    EXPECT_EQ(errno, EACCES);
    in.unlock(LockFlags::readOnly);
}

TEST_F(SharedPixelBufferTest, ImportAcceptsASmallerGeometryThanTheMemory) {
    auto imported = PixelBuffer::importShared(dupFd(), 32, 8, buffer->bytesPerRow());
    EXPECT_EQ(imported.error, PixelBuffer::ImportError::none);
}

UniqueFd makeMemfd(std::size_t size, unsigned flags, int seals) {
    UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | flags));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(PixelBufferImport, RejectsWhatCouldFaultOrBeChangedUnderTheReader) {
    using E = PixelBuffer::ImportError;
    constexpr int kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
    constexpr std::size_t kRow = 256;  // 64 pixels
    constexpr std::size_t kSize = kRow * 16;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    struct Case {
        const char* name;
        UniqueFd fd;
        int width;
        int height;
        std::size_t bytesPerRow;
        E expected;
    };
    Case cases[] = {
        {"sealed", makeMemfd(kSize, MFD_ALLOW_SEALING, kAll), 64, 16, kRow, E::none},
        {"unsealed memfd", makeMemfd(kSize, MFD_ALLOW_SEALING, 0), 64, 16, kRow, E::notSealed},
        {"memfd without sealing", makeMemfd(kSize, 0, 0), 64, 16, kRow, E::notSealed},
        {"size sealed but writable",
         makeMemfd(kSize, MFD_ALLOW_SEALING, F_SEAL_SHRINK | F_SEAL_GROW), 64, 16, kRow,
         E::notSealed},
        {"shrinkable", makeMemfd(kSize, MFD_ALLOW_SEALING, F_SEAL_GROW | F_SEAL_FUTURE_WRITE), 64,
         16, kRow, E::notSealed},
        {"smaller than claimed", makeMemfd(kSize - 1, MFD_ALLOW_SEALING, kAll), 64, 16, kRow,
         E::tooSmall},
        {"pipe", UniqueFd(pipeFds[0]), 64, 16, kRow, E::notMemfd},
        {"no fd", UniqueFd(), 64, 16, kRow, E::notMemfd},
        {"rows shorter than pixels", makeMemfd(kSize, MFD_ALLOW_SEALING, kAll), 64, 16, kRow - 4,
         E::badGeometry},
        {"zero height", makeMemfd(kSize, MFD_ALLOW_SEALING, kAll), 64, 0, kRow, E::badGeometry},
        {"odd row bytes", makeMemfd(kSize, MFD_ALLOW_SEALING, kAll), 63, 16, 254, E::badGeometry},
        {"overflowing rows", makeMemfd(kSize, MFD_ALLOW_SEALING, kAll), 64, 16, SIZE_MAX / 8 * 4,
         E::badGeometry},
    };
    for (auto& c : cases) {
        const auto result =
            PixelBuffer::importShared(std::move(c.fd), c.width, c.height, c.bytesPerRow);
        EXPECT_EQ(result.error, c.expected) << c.name;
        EXPECT_EQ(result.buffer != nullptr, c.expected == E::none) << c.name;
    }
}

TEST(PixelBufferImport, RefusesAFile) {
    char path[] = "/tmp/corvane-import-XXXXXX";
    UniqueFd fd(::mkstemp(path));
    ASSERT_TRUE(fd.valid());
    ::unlink(path);
    ASSERT_EQ(::ftruncate(fd.get(), 4096), 0);
    const auto result = PixelBuffer::importShared(std::move(fd), 16, 16, 64);
    // On disk it cannot be sealed at all; on tmpfs it is shared memory that nobody sealed.
    EXPECT_TRUE(result.error == PixelBuffer::ImportError::notMemfd ||
                result.error == PixelBuffer::ImportError::notSealed);
    EXPECT_EQ(result.buffer, nullptr);
}

}  // namespace
}  // namespace corvane::media
