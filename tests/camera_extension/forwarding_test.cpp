// Forwarding the host application's frames and falling back to the idle picture.

#include <cstring>

#include "camera_extension/idle_frame.h"
#include "extension_fixture.h"

namespace corvane::testing {
namespace {

// Drives the extension with a feeding host and a watching client, and checks which frames reach
// the watcher, in what order and with which host time. Time moves only when a test advances the
// loop, so arrival times can be compared to the nanosecond. The central rule is that the time of
// the last fed frame, kept by the device source, holds idle frames back for half a second. The
// order of starts therefore matters: a watcher started before anything was fed gets an idle frame
// at once.
class ForwardingTest : public ExtensionTest {
  protected:
    // The camera must be registered before viewer() or feeder() is called, because both look up
    // the device and its streams in their constructors.
    void SetUp() override { build(); }

    // Feeds one frame every 1/30 s for `count` frames, the loop running in between.
    void feedAtThirtyPerSecond(Feeder& host, int count) {
        // Each frame is consumed at the start of the advance that follows it, so on return the
        // clock stands one interval past the last arrival. A refused frame ends only this helper,
        // not the calling test.
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(host.feed());
            loop.advance(kFrameInterval);
        }
    }
};

TEST_F(ForwardingTest, EveryFedFrameIsForwardedAsItCameWithNoIdleFrameBetween) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    // Consumed before anyone watches. It sets the last-fed time, so starting the watcher sends no
    // idle frame, and it shifts the sample indices below by one.
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    auto watcher = viewer();
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    feedAtThirtyPerSecond(*host, 90);

    EXPECT_EQ(watcher->idleCount(), 0U);
    ASSERT_EQ(watcher->frames.size(), 90U);
    for (std::size_t i = 0; i < watcher->frames.size(); ++i) {
        const SeenFrame& frame = watcher->frames[i];
        // Frame 0 is samples[1] and frame 89 is samples[90]. Addresses can stand for identity
        // because the feeder keeps every sample alive, so none is reused.
        EXPECT_EQ(frame.sample, host->samples[i + 1].get()) << "the very sample buffer, in order";
        EXPECT_EQ(frame.discontinuityFlags, 0U);
    }
    // The timing the host gave it is untouched; the host time is the moment of arrival.
    EXPECT_EQ(host->samples[1]->timing().presentationTimeStamp, media::MediaTime::make(2, 30));
    // The clock has already moved one interval further, so this holds only if the time was taken
    // on arrival.
    EXPECT_EQ(watcher->frames.back().hostTime, deviceSource().lastAppFrameHostTime());
}

TEST_F(ForwardingTest, TheFirstIdleFrameFollowsHalfASecondToHalfASecondAndAFrameAfterTheLastFed) {
    auto watcher = viewer();
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    // Offset the feeding from the timer's grid so the bound is tested off the tick times too.
    loop.advance(std::chrono::milliseconds(7));
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    loop.advance(std::chrono::milliseconds(5));
    // Ticks start from 7 ms and feeding from 12 ms. The last of the 30 frames arrives 29 intervals
    // later, at about 978.67 ms, so the first idle frame is due between about 1478.67 and 1512 ms.
    feedAtThirtyPerSecond(*host, 30);
    loop.advance(std::chrono::seconds(2));

    const std::uint64_t lastFed = deviceSource().lastAppFrameHostTime();
    const SeenFrame* firstIdle = nullptr;
    for (const auto& frame : watcher->frames) {
        // The watcher started before the first feed and may hold idle frames from then; the time
        // comparison passes over them.
        if (frame.idle && frame.hostTime > lastFed) {
            firstIdle = &frame;
            break;
        }
    }
    ASSERT_NE(firstIdle, nullptr);
    EXPECT_GE(firstIdle->hostTime - lastFed, 500'000'000U);
    // One frame is 33,333,333 ns rounded down, and the extra nanosecond allows for that rounding.
    EXPECT_LE(firstIdle->hostTime - lastFed, 500'000'000U + 33'333'334U);
    // Between the first fed frame and the first idle frame after it, nothing idle went out.
    const auto firstFed = std::find_if(watcher->frames.begin(), watcher->frames.end(),
                                       [](const SeenFrame& f) { return !f.idle; });
    for (auto it = firstFed; it != watcher->frames.end() && &*it != firstIdle; ++it) {
        EXPECT_FALSE(it->idle);
    }
}

TEST_F(ForwardingTest, IdleFramesStartAtOnceWhenNothingWasEverFed) {
    auto watcher = viewer();
    const std::uint64_t startedAt = media::nowInNanoseconds(clock);
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    // Runs what is already due without moving the clock, so the single frame must carry the very
    // time of the start.
    loop.runUntilIdle();
    ASSERT_EQ(watcher->frames.size(), 1U);
    EXPECT_TRUE(watcher->frames[0].idle);
    EXPECT_EQ(watcher->frames[0].hostTime, startedAt);
}

TEST_F(ForwardingTest, IdleFramesResumeHalfASecondAfterTheLastFedFrameAcrossARestartOfTheOutput) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    const std::uint64_t lastFed = deviceSource().lastAppFrameHostTime();
    auto watcher = viewer();
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    // Still 300 ms short of the half second, so neither an idle frame nor the frame fed before the
    // start may show up.
    loop.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(watcher->frames.empty());
    ASSERT_EQ(watcher->stop(), cmio::kStatusOK);
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    // Ends 600 ms after the feed. If the restart forgot the last-fed time, an idle frame would go
    // out at 200 ms and fail the check below.
    loop.advance(std::chrono::milliseconds(400));
    ASSERT_FALSE(watcher->frames.empty());
    EXPECT_GE(watcher->frames.front().hostTime - lastFed, 500'000'000U);
}

TEST_F(ForwardingTest, WhileNobodyWatchesFramesAreConsumedAndReportedButNotSent) {
    auto bystander = viewer();  // connected, with a frame handler, but never started
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    std::vector<std::uint64_t> arrivals;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(host->feed());
        // Delivers the frame before the clock moves, so the time read next is exactly its arrival
        // time.
        loop.runUntilIdle();
        arrivals.push_back(media::nowInNanoseconds(clock));
        EXPECT_EQ(deviceSource().lastAppFrameHostTime(), arrivals.back());
        loop.advance(kFrameInterval);
    }
    EXPECT_TRUE(bystander->frames.empty());
    ASSERT_EQ(host->notices.size(), 10U);
    for (std::size_t i = 0; i < host->notices.size(); ++i) {
        EXPECT_EQ(host->notices[i].hostTimeInNanoseconds, arrivals[i]);
        if (i > 0) {
            // Only growth is required here, not steps of one.
            EXPECT_GT(host->notices[i].sequenceNumber, host->notices[i - 1].sequenceNumber);
        }
    }
}

TEST_F(ForwardingTest, TheScheduledOutputCarriesTheSequenceNumberTheFrameCameWith) {
    auto watcher = viewer();
    auto host = feeder();
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    // Frames fed before the loop runs: the outstanding request takes the first, the queue
    // holds the sink's answer of 3 more, and they arrive one request at a time.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(host->feed());
    }
    // With one frame taken by the request and three queued, the fifth is refused until the loop
    // runs and drains the queue.
    EXPECT_FALSE(host->feed());
    loop.runUntilIdle();
    ASSERT_EQ(host->notices.size(), 4U);
    for (std::size_t i = 1; i < host->notices.size(); ++i) {
        EXPECT_EQ(host->notices[i].sequenceNumber, host->notices[i - 1].sequenceNumber + 1);
    }
    std::vector<const media::SampleBuffer*> forwarded;
    for (const auto& frame : watcher->frames) {
        // The watcher was started before any feeding, so idle frames may be mixed in and are left
        // out of the order check.
        if (!frame.idle) {
            forwarded.push_back(frame.sample);
        }
    }
    ASSERT_EQ(forwarded.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(forwarded[i], host->samples[i].get());
    }
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U)
        << "exactly one request outstanding";
}

TEST_F(ForwardingTest, WithFiveIdleBuffersHeldDownstreamTheSixthTickSendsNothing) {
    auto watcher = viewer();
    // Each held sample keeps its pixel buffer out of the pool, which is how the five buffers are
    // used up.
    watcher->hold = true;
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    loop.runUntilIdle();
    // The first tick came at the start, so four more intervals make five frames.
    loop.advance(kFrameInterval * 4);
    ASSERT_EQ(watcher->frames.size(), 5U);
    loop.advance(kFrameInterval);
    EXPECT_EQ(watcher->frames.size(), 5U) << "the sixth tick is skipped";
    EXPECT_EQ(pool->allocatedCount(), 5U) << "no sixth buffer";
    // Drops the last reference to the oldest frame, since the noted frames keep only a raw
    // pointer. Its buffer goes back to the pool for the next tick.
    watcher->held.erase(watcher->held.begin());
    loop.advance(kFrameInterval);
    EXPECT_EQ(watcher->frames.size(), 6U) << "a returned buffer is used again";
    EXPECT_EQ(pool->allocatedCount(), 5U);
}

TEST_F(ForwardingTest, AnIdleFrameIsTheIdlePictureStampedWithTheTickTime) {
    auto watcher = viewer();
    // Keeps the sample alive, because its timing and pixels are read after delivery.
    watcher->hold = true;
    loop.advance(std::chrono::milliseconds(3));
    const std::uint64_t t = media::nowInNanoseconds(clock);
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    loop.runUntilIdle();
    ASSERT_EQ(watcher->held.size(), 1U);
    const auto& sample = *watcher->held[0];
    EXPECT_EQ(watcher->frames[0].hostTime, t);
    EXPECT_EQ(watcher->frames[0].discontinuityFlags, 0U);
    EXPECT_EQ(sample.timing().duration, media::MediaTime::make(1, 30));
    EXPECT_EQ(media::nanoseconds(sample.timing().presentationTimeStamp), t);
    EXPECT_FALSE(sample.timing().decodeTimeStamp.valid);
    EXPECT_EQ(sample.formatDescription(), *deviceSource().videoDescription());
    EXPECT_TRUE(sample.dataReady());

    // Byte for byte what drawIdleFrame draws on a fresh buffer of the same kind.
    media::PixelBuffer& image = *sample.imageBuffer();
    auto expected = media::PixelBuffer::create(image.width(), image.height());
    // The byte comparison below runs over whole buffers, so both need the same row stride.
    ASSERT_EQ(expected->bytesPerRow(), image.bytesPerRow());
    {
        // The block ends the drawing context first and then the write lock, before the buffer is
        // locked again for reading.
        media::ScopedPixelLock lock(*expected, media::LockFlags::readWrite);
        auto context = graphics::BitmapContext::create(
            lock.base(), expected->width(), expected->height(), 8, expected->bytesPerRow(),
            graphics::ColorSpace::deviceRGB, graphics::kBitmapInfoPremultipliedFirst32Little);
        ASSERT_TRUE(context);
        drawIdleFrame(*context, expected->width(), expected->height());
    }
    media::ScopedPixelLock a(image, media::LockFlags::readOnly);
    media::ScopedPixelLock b(*expected, media::LockFlags::readOnly);
    ASSERT_TRUE(a.base() && b.base());
    EXPECT_EQ(std::memcmp(a.base(), b.base(), image.dataSize()), 0);
}

TEST_F(ForwardingTest, AFedFrameHoldsTheIdlePictureBackForHalfASecondOnly) {
    // Fed right after the first tick: the timer then sleeps until half a second after that
    // frame (it does not wake on every tick while the host feeds), and the idle picture
    // comes back at that moment.
    auto watcher = viewer();
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    loop.runUntilIdle();
    ASSERT_EQ(watcher->idleCount(), 1U);
    ASSERT_TRUE(host->feed());
    // One millisecond short of the limit. The next step ends at 501 ms, just past it.
    loop.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(watcher->idleCount(), 1U);
    loop.advance(std::chrono::milliseconds(2));
    EXPECT_EQ(watcher->idleCount(), 2U);
    // Now at about 534.3 ms, past the tick due one frame after 500 ms.
    loop.advance(kFrameInterval);
    EXPECT_EQ(watcher->idleCount(), 3U) << "and on every tick after";
}

}  // namespace
}  // namespace corvane::testing
