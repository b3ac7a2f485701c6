#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/cmio/socket/feeder_link.h"
#include "platform/cmio/socket/viewer_link.h"

namespace corvane::cmio::socket {
namespace {

SampleBufferPtr frame() {
    auto pixels = media::PixelBuffer::create(4, 2);
    return media::SampleBuffer::createForImageBuffer(
        pixels, true, media::VideoFormatDescription::forImageBuffer(*pixels),
        {media::MediaTime::make(1, 30), media::MediaTime::make(1, 1), media::MediaTime::invalid()});
}

TEST(ViewerLink, AFullWindowStallsTheViewerUntilAnAcknowledgementMakesRoom) {
    ViewerLink v(2);
    v.sent(1, frame());
    EXPECT_FALSE(v.full());
    v.sent(2, frame());
    EXPECT_TRUE(v.full());
    v.skipped(100);
    v.skipped(150);  // the stall counts from the first skip
    EXPECT_FALSE(v.stalledLongerThan(150, 50));
    EXPECT_TRUE(v.stalledLongerThan(151, 50));

    // Letting go of the held frames keeps the window as it is.
    SampleBufferPtr held = frame();
    std::weak_ptr<const media::SampleBuffer> watched = held;
    v.acknowledge(1);
    v.sent(3, std::move(held));
    v.letGoOfHeldFrames();
    EXPECT_TRUE(watched.expired()) << "the daemon holds no frame of a viewer that fell behind";
    EXPECT_TRUE(v.full());

    v.acknowledge(3);
    EXPECT_FALSE(v.full());
    EXPECT_FALSE(v.stalledLongerThan(1000, 50)) << "room again ends the stall";
    v.acknowledge(2);
    EXPECT_FALSE(v.holdsFrames());
}

TEST(ViewerLink, KeepsTheNewestBuffersMappedAndNamesTheOldestToForget) {
    ViewerLink v(2);
    for (std::uint64_t key = 1; key <= ViewerLink::kBufferLimit; ++key) {
        EXPECT_FALSE(v.makeRoomFor(key));
        v.remember(key);
    }
    EXPECT_TRUE(v.knows(1));
    EXPECT_FALSE(v.makeRoomFor(5)) << "a known buffer needs no room";
    EXPECT_EQ(v.makeRoomFor(100), 1u);
    v.remember(100);
    EXPECT_FALSE(v.knows(1));
    EXPECT_EQ(v.makeRoomFor(101), 2u);
}

TEST(FeederLink, TakesFramesOnlyOnAnOpenQueueInSequenceAndWithinItsCapacity) {
    FeederLink f;
    auto enqueue = [](ObjectID stream, std::uint64_t sequence) {
        wire::EnqueueFrame m;
        m.stream = stream;
        m.sequence = sequence;
        return m;
    };
    EXPECT_FALSE(f.feeds());
    EXPECT_STREQ(f.admit(enqueue(4, 1)), "frame for a stream whose queue is not open");
    EXPECT_EQ(f.openQueue(4, 1), 1);
    EXPECT_TRUE(f.feeds());
    EXPECT_EQ(f.admit(enqueue(4, 5)), nullptr);
    std::optional<SinkQueue::Delivery> delivery;
    ASSERT_TRUE(f.queue(4).enqueue(5, frame(), delivery));
    EXPECT_STREQ(f.admit(enqueue(4, 5)), "frame sequence number did not increase");
    EXPECT_STREQ(f.admit(enqueue(4, 6)), "frame queue overflow");

    // A request waiting when the connection ends is handed back to be answered.
    f.openQueue(4, 1);  // reopened: empty again
    EXPECT_FALSE(f.queue(4).consume([](ConsumeResult) {}));
    EXPECT_EQ(f.endRequests().size(), 1u);
    EXPECT_TRUE(f.endRequests().empty());
}

TEST(FeederLink, AFrameThatCrossedTheNoticeOfItsDroppedBufferIsRecognised) {
    FeederLink f;
    auto image = [](const media::PixelBuffer& b) {
        return wire::ImageInfo{b.width(), b.height(), static_cast<std::uint32_t>(b.bytesPerRow()),
                               b.pixelFormat()};
    };
    std::vector<std::shared_ptr<media::PixelBuffer>> sent;
    for (std::uint64_t id = 1; id <= FeederLink::kImportedBufferLimit + 1; ++id) {
        sent.push_back(media::PixelBuffer::create(16, 8, {.shareable = true}));
        ASSERT_TRUE(sent.back());
        auto taken = f.import(id, UniqueFd(::dup(sent.back()->memfd())), image(*sent.back()));
        ASSERT_TRUE(taken.buffer) << taken.error;
        EXPECT_EQ(taken.evicted.has_value(), id == FeederLink::kImportedBufferLimit + 1);
    }
    EXPECT_TRUE(f.crossedForgetNotice(1, false)) << "named without its descriptor after the drop";
    EXPECT_FALSE(f.crossedForgetNotice(1, true)) << "passed again: taken afresh";
    EXPECT_FALSE(f.crossedForgetNotice(2, false)) << "still mapped";
    EXPECT_FALSE(f.crossedForgetNotice(999, false)) << "never known: the cache refuses it";
    ASSERT_TRUE(f.import(1, UniqueFd(::dup(sent[0]->memfd())), image(*sent[0])).buffer);
    EXPECT_FALSE(f.crossedForgetNotice(1, false)) << "mapped again";
}

}  // namespace
}  // namespace corvane::cmio::socket
