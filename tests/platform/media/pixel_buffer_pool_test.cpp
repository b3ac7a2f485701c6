#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer_pool.h"

namespace corvane::media {
namespace {

std::shared_ptr<PixelBufferPool> makePool(bool shareable = false) {
    return PixelBufferPool::create({.width = 64, .height = 32, .shareable = shareable});
}

TEST(PixelBufferPool, RefusesAttributesThatDescribeNoBuffer) {
    EXPECT_EQ(PixelBufferPool::create({.width = 0, .height = 10}), nullptr);
    EXPECT_EQ(PixelBufferPool::create({.width = 10, .height = -1}), nullptr);
    EXPECT_EQ(PixelBufferPool::create({.width = 10, .height = 10, .pixelFormat = 0x34323076}),
              nullptr);
    auto pool = PixelBufferPool::create(
        {.width = 1920, .height = 1080, .shareable = true, .gpuCompatible = true});
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->attributes().width, 1920);
    EXPECT_TRUE(pool->attributes().gpuCompatible);
}

TEST(PixelBufferPool, HandsOutBuffersOfItsAttributes) {
    for (const bool shareable : {false, true}) {
        auto pool = makePool(shareable);
        auto result = pool->createPixelBuffer();
        ASSERT_EQ(result.status, PoolStatus::success);
        ASSERT_NE(result.buffer, nullptr);
        EXPECT_EQ(result.buffer->width(), 64);
        EXPECT_EQ(result.buffer->height(), 32);
        EXPECT_EQ(result.buffer->pixelFormat(), kPixelFormat32BGRA);
        EXPECT_EQ(result.buffer->isShareable(), shareable);
        EXPECT_TRUE(result.buffer->isWritable());
        if (shareable) {
            EXPECT_NE(::fcntl(result.buffer->memfd(), F_GET_SEALS) & F_SEAL_SHRINK, 0);
        }
    }
}

TEST(PixelBufferPool, ReusesAReturnedBuffer) {
    for (const bool shareable : {false, true}) {
        auto pool = makePool(shareable);
        auto first = pool->createPixelBuffer().buffer;
        ASSERT_NE(first, nullptr);
        const std::uint64_t id = first->id();
        ASSERT_TRUE(first->lock(LockFlags::readWrite));
        std::uint8_t* memory = first->baseAddress();
        ASSERT_NE(memory, nullptr);
        memory[0] = 0x5A;
        first->unlock(LockFlags::readWrite);
        EXPECT_EQ(pool->outstandingCount(), 1u);
        first.reset();
        EXPECT_EQ(pool->outstandingCount(), 0u);
        EXPECT_EQ(pool->allocatedCount(), 1u);

        auto again = pool->createPixelBuffer().buffer;
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->id(), id);
        ScopedPixelLock lock(*again, LockFlags::readOnly);
        const std::uint8_t* p = lock.base();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, memory);
        EXPECT_EQ(p[0], 0x5A);  // recycled as it was left, not cleared
        EXPECT_EQ(pool->allocatedCount(), 1u);
    }
}

TEST(PixelBufferPool, ReturnsAfterTheLastOfSeveralReferences) {
    auto pool = makePool();
    auto a = pool->createPixelBuffer().buffer;
    auto copy = a;
    a.reset();
    EXPECT_EQ(pool->outstandingCount(), 1u);
    copy.reset();
    EXPECT_EQ(pool->outstandingCount(), 0u);
}

TEST(PixelBufferPool, AnswersWouldExceedThresholdWhenThatManyAreOut) {
    for (const std::size_t threshold : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(threshold);
        auto pool = makePool(true);
        std::vector<std::shared_ptr<PixelBuffer>> held;
        for (std::size_t i = 0; i < threshold; ++i) {
            auto r = pool->createPixelBuffer(threshold);
            ASSERT_EQ(r.status, PoolStatus::success);
            held.push_back(r.buffer);
        }
        auto refused = pool->createPixelBuffer(threshold);
        EXPECT_EQ(refused.status, PoolStatus::wouldExceedAllocationThreshold);
        EXPECT_EQ(refused.buffer, nullptr);
        EXPECT_EQ(pool->allocatedCount(), threshold);  // nothing more was allocated

        // Without a threshold the same pool still grows.
        EXPECT_EQ(pool->createPixelBuffer().status, PoolStatus::success);

        held.pop_back();
        auto after = pool->createPixelBuffer(threshold);
        EXPECT_EQ(after.status, PoolStatus::success);
        EXPECT_NE(after.buffer, nullptr);
    }
}

TEST(PixelBufferPool, ThresholdZeroRefusesEveryRequest) {
    auto pool = makePool();
    EXPECT_EQ(pool->createPixelBuffer(0).status, PoolStatus::wouldExceedAllocationThreshold);
    EXPECT_EQ(pool->allocatedCount(), 0u);
}

TEST(PixelBufferPool, BuffersOutliveThePool) {
    auto pool = makePool(true);
    auto buffer = pool->createPixelBuffer().buffer;
    auto spare = pool->createPixelBuffer().buffer;
    spare.reset();  // one free, one out
    std::weak_ptr<PixelBufferPool> weakPool = pool;
    pool.reset();
    EXPECT_TRUE(weakPool.expired());
    ScopedPixelLock lock(*buffer, LockFlags::readWrite);
    std::uint8_t* p = lock.base();
    ASSERT_NE(p, nullptr);
    p[0] = 1;  // still valid memory
    // Released when the last reference goes (checked by the sanitizer builds).
}

TEST(PixelBufferPool, AWeakReferenceDoesNotHoldAReleasedBuffersMemory) {
    auto pool = makePool();
    auto buffer = pool->createPixelBuffer().buffer;
    std::weak_ptr<PixelBuffer> watcher = buffer;
    pool.reset();
    buffer.reset();
    EXPECT_TRUE(watcher.expired());
}

TEST(PixelBufferPool, ServesSeveralThreadsWithinTheThreshold) {
    auto pool = makePool(true);
    constexpr std::size_t kThreshold = 3;
    constexpr int kThreads = 6;
    constexpr int kRounds = 500;
    std::atomic<int> successes{0};
    std::atomic<int> refusals{0};
    std::atomic<bool> overThreshold{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = pool->createPixelBuffer(kThreshold);
                if (r.status == PoolStatus::success) {
                    ++successes;
                    if (pool->outstandingCount() > kThreshold) {
                        overThreshold = true;
                    }
                    ScopedPixelLock lock(*r.buffer, LockFlags::readWrite);
                    if (std::uint8_t* p = lock.base()) {
                        p[0] = static_cast<std::uint8_t>(i);
                    }
                } else {
                    EXPECT_EQ(r.status, PoolStatus::wouldExceedAllocationThreshold);
                    ++refusals;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(successes + refusals, kThreads * kRounds);
    EXPECT_GT(successes.load(), 0);
    EXPECT_FALSE(overThreshold.load());
    EXPECT_EQ(pool->outstandingCount(), 0u);
    EXPECT_LE(pool->allocatedCount(), kThreshold);
}

}  // namespace
}  // namespace corvane::media
