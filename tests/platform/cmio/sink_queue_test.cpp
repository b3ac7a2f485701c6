#include "platform/cmio/core/sink_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::cmio {
namespace {

SampleBufferPtr frame() {
    auto pixels = media::PixelBuffer::create(4, 2);
    return media::SampleBuffer::createForImageBuffer(
        pixels, true, media::VideoFormatDescription::forImageBuffer(*pixels),
        {media::MediaTime::make(1, 30), media::MediaTime::make(1, 1), media::MediaTime::invalid()});
}

TEST(SinkQueue, FramesMeetRequestsInOrderWithinTheCapacity) {
    SinkQueue q;
    std::optional<SinkQueue::Delivery> d;
    EXPECT_FALSE(q.enqueue(1, frame(), d)) << "not open yet";
    q.open(2);
    ASSERT_TRUE(q.enqueue(1, frame(), d));
    ASSERT_TRUE(q.enqueue(2, frame(), d));
    EXPECT_FALSE(d);
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.enqueue(3, frame(), d)) << "full";

    std::vector<ConsumeResult> got;
    auto request = [&got] { return [&got](ConsumeResult r) { got.push_back(std::move(r)); }; };
    auto first = q.consume(request());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result.sequenceNumber, 1u);
    EXPECT_TRUE(first->result.hasMorePending);
    auto second = q.consume(request());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result.sequenceNumber, 2u);
    EXPECT_FALSE(second->result.hasMorePending);

    // Requests wait for frames, oldest first.
    EXPECT_FALSE(q.consume(request()));
    EXPECT_FALSE(q.consume(request()));
    EXPECT_EQ(q.waitingRequests(), 2u);
    ASSERT_TRUE(q.enqueue(3, frame(), d));
    ASSERT_TRUE(d);
    d->completion(std::move(d->result));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequenceNumber, 3u);
    EXPECT_EQ(q.count(), 0);

    // Reopened, it starts empty; the request still waiting stays with the extension's loop.
    d.reset();
    ASSERT_TRUE(q.enqueue(4, frame(), d));
    d->completion(std::move(d->result));
    EXPECT_FALSE(q.consume(request()));
    q.open(3);
    EXPECT_EQ(q.capacity(), 3);
    EXPECT_EQ(q.waitingRequests(), 1u);
    EXPECT_EQ(q.takeWaiting().size(), 1u);
    EXPECT_EQ(q.waitingRequests(), 0u);
}

}  // namespace
}  // namespace corvane::cmio
