#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/media/simple_queue.h"

namespace corvane::media {
namespace {

TEST(SimpleQueue, HoldsUpToItsCapacityInOrder) {
    SimpleQueue<int> q(3);
    EXPECT_EQ(q.capacity(), 3);
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.dequeue(), std::nullopt);
    EXPECT_TRUE(q.enqueue(1));
    EXPECT_TRUE(q.enqueue(2));
    EXPECT_TRUE(q.enqueue(3));
    EXPECT_EQ(q.count(), 3);
    EXPECT_FALSE(q.enqueue(4));  // full
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(q.dequeue(), 1);
    EXPECT_TRUE(q.enqueue(5));
    EXPECT_EQ(q.dequeue(), 2);
    EXPECT_EQ(q.dequeue(), 3);
    EXPECT_EQ(q.dequeue(), 5);
    EXPECT_EQ(q.dequeue(), std::nullopt);
    EXPECT_EQ(q.count(), 0);
}

TEST(SimpleQueue, KeepsOrderAcrossManyWrapArounds) {
    SimpleQueue<int> q(4);
    int next = 0;
    int expected = 0;
    for (int round = 0; round < 100; ++round) {
        const int put = 1 + round % 4;
        for (int i = 0; i < put; ++i) {
            ASSERT_TRUE(q.enqueue(next++));
        }
        for (int i = 0; i < put; ++i) {
            ASSERT_EQ(q.dequeue(), expected++);
        }
    }
}

TEST(SimpleQueue, ANonPositiveCapacityIsAlwaysFull) {
    for (const std::int32_t capacity : {0, -5}) {
        SimpleQueue<int> q(capacity);
        EXPECT_EQ(q.capacity(), 0);
        EXPECT_FALSE(q.enqueue(1));
        EXPECT_EQ(q.count(), 0);
        EXPECT_EQ(q.dequeue(), std::nullopt);
    }
}

TEST(SimpleQueue, HoldsExactlyOneReferencePerQueuedItem) {
    SimpleQueue<std::shared_ptr<int>> q(1);
    auto item = std::make_shared<int>(7);
    EXPECT_TRUE(q.enqueue(item));
    EXPECT_EQ(item.use_count(), 2);
    EXPECT_FALSE(q.enqueue(item));  // the refused copy is not kept
    EXPECT_EQ(item.use_count(), 2);
    {
        auto out = q.dequeue();
        EXPECT_EQ(*out, item);
    }
    EXPECT_EQ(item.use_count(), 1);  // the slot no longer refers to it
}

TEST(SimpleQueue, TakesMoveOnlyItems) {
    SimpleQueue<std::unique_ptr<int>> q(2);
    EXPECT_TRUE(q.enqueue(std::make_unique<int>(3)));
    auto out = q.dequeue();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(**out, 3);
}

TEST(SimpleQueue, CarriesItemsFromOneThreadToAnotherInOrder) {
    SimpleQueue<int> q(8);
    constexpr int kItems = 20'000;
    std::thread producer([&] {
        for (int i = 0; i < kItems;) {
            if (q.enqueue(i)) {
                ++i;
            } else {
                std::this_thread::yield();  // full: the consumer catches up
            }
        }
    });
    std::vector<int> received;
    received.reserve(kItems);
    while (static_cast<int>(received.size()) < kItems) {
        if (auto v = q.dequeue()) {
            received.push_back(*v);
        } else {
            std::this_thread::yield();
        }
        EXPECT_LE(q.count(), q.capacity());
    }
    producer.join();
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(q.count(), 0);
}

TEST(SimpleQueue, SeveralProducersAndConsumersLoseNothing) {
    SimpleQueue<int> q(16);
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 5'000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer;) {
                if (q.enqueue(p * kPerProducer + i)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (taken.load() < kProducers * kPerProducer) {
                if (auto v = q.dequeue()) {
                    sum += *v;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace corvane::media
