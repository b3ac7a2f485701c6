#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/capture/capture.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/dispatch/run_loop.h"
#include "tests/support/eventually.h"

namespace corvane::capture {
namespace {

// Every wait on another thread ends by this deadline, failing the test instead of hanging it.
constexpr auto kDeadline = corvane::testing::kWaitDeadline;

std::shared_ptr<const media::SampleBuffer> frame(int width) {
    auto pb = media::PixelBuffer::create(width, 2);
    return media::SampleBuffer::createForImageBuffer(
        pb, true, media::VideoFormatDescription::forImageBuffer(*pb), {});
}

TEST(VideoDataOutputTest, DeliversOnItsQueueAndDropsWhileAFrameIsPending) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    auto queue = loop.makeQueue("video");
    VideoDataOutput output;
    std::vector<int> widths;
    output.setSampleBufferDelegate(
        [&](const std::shared_ptr<const media::SampleBuffer>& s) {
            EXPECT_TRUE(queue->isCurrent());
            widths.push_back(s->imageBuffer()->width());
        },
        queue);

    EXPECT_TRUE(output.offer(frame(1)));
    EXPECT_TRUE(output.isBusy());
    EXPECT_FALSE(output.offer(frame(2)));
    EXPECT_FALSE(output.offer(frame(3)));
    loop.runUntilIdle();
    EXPECT_EQ(widths, std::vector<int>{1});
    EXPECT_FALSE(output.isBusy());

    EXPECT_TRUE(output.offer(frame(4)));
    loop.runUntilIdle();
    EXPECT_EQ(widths, (std::vector<int>{1, 4}));
    EXPECT_EQ(output.deliveredCount(), 2u);
    EXPECT_EQ(output.droppedCount(), 2u);
}

TEST(VideoDataOutputTest, WithoutDelegateEveryFrameIsDropped) {
    VideoDataOutput output;
    EXPECT_FALSE(output.offer(frame(1)));
    EXPECT_EQ(output.droppedCount(), 1u);
}

// Real threads: a delegate that blocks keeps every other frame out, and never runs twice
// at once.
TEST(VideoDataOutputTest, SlowDelegateOnARealQueueSeesOneFrameAtATime) {
    auto queue =
        std::make_shared<dispatch::SerialQueue>("video", dispatch::QualityOfService::userInitiated);
    VideoDataOutput output;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    int calls = 0;
    std::promise<void> secondDone;
    output.setSampleBufferDelegate(
        [&](const std::shared_ptr<const media::SampleBuffer>&) {
            std::unique_lock lock(m);
            ++calls;
            if (calls == 1) {
                entered = true;
                cv.notify_all();
                cv.wait_for(lock, kDeadline, [&] { return release; });
            } else {
                secondDone.set_value();
            }
        },
        queue);

    ASSERT_TRUE(output.offer(frame(1)));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return entered; }));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(output.offer(frame(2)));
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Once the first delivery is counted, the output is free: the next frame is taken.
    ASSERT_TRUE(corvane::testing::eventually([&] { return output.deliveredCount() >= 1; }));
    ASSERT_EQ(output.deliveredCount(), 1u);
    EXPECT_TRUE(output.offer(frame(3)));
    ASSERT_EQ(secondDone.get_future().wait_for(kDeadline), std::future_status::ready);
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 2);
    EXPECT_GE(output.droppedCount(), 20u);
}

}  // namespace
}  // namespace corvane::capture
