#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/media/sample_buffer.h"

namespace corvane::media {
namespace {

TEST(MediaTime, ValidOnlyWithAPositiveTimescale) {
    EXPECT_TRUE(MediaTime::make(1, 30).valid);
    EXPECT_FALSE(MediaTime::make(1, 0).valid);
    EXPECT_FALSE(MediaTime::make(1, -30).valid);
    EXPECT_FALSE(MediaTime::invalid().valid);
    EXPECT_DOUBLE_EQ(MediaTime::make(1, 30).seconds(), 1.0 / 30.0);
    EXPECT_EQ(MediaTime::invalid().seconds(), 0.0);
    EXPECT_EQ(MediaTime::make(1, 30), MediaTime::make(1, 30));
    EXPECT_NE(MediaTime::make(1, 30), MediaTime::make(2, 60));  // same instant, other value
}

TEST(MediaTime, NanosecondsTruncateTowardsZero) {
    struct Case {
        MediaTime time;
        std::uint64_t ns;
    };
    const Case cases[] = {
        {MediaTime::make(1, 3), 333'333'333},
        {MediaTime::make(2, 3), 666'666'666},  // 666 666 666.67, not rounded up
        {MediaTime::make(1, 30), 33'333'333},
        {MediaTime::make(3, 2), 1'500'000'000},
        {MediaTime::make(1'500'000'000, 1'000'000'000), 1'500'000'000},
        {MediaTime::make(0, 600), 0},
        {MediaTime::make(-1, 3), 0},  // negative: nothing below zero
        {MediaTime::invalid(), 0},
        {MediaTime::make(INT64_MAX, 1), UINT64_MAX},  // beyond 2^64 ns
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nanoseconds(c.time), c.ns) << c.time.value << "/" << c.time.timescale;
    }
}

TEST(HostTime, IsTheClockInNanoseconds) {
    dispatch::ManualClock clock(5'000'000'000);
    EXPECT_EQ(hostTime(clock), MediaTime::make(5'000'000'000, 1'000'000'000));
    EXPECT_EQ(nowInNanoseconds(clock), 5'000'000'000u);
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(nowInNanoseconds(clock), 5'500'000'000u);
}

TEST(HostTime, NowInNanosecondsGoesThroughSecondsAsADouble) {
    // Not always the clock's own count: the conversion is value / 1e9 * 1e9 in double, then
    // truncated, so a count that the double cannot carry exactly may come out lower.
    for (const std::uint64_t t : {1'000'000'001ull, 1'234'567'891ull, 86'400'000'000'123ull}) {
        dispatch::ManualClock clock(t);
        const double seconds = static_cast<double>(t) / 1e9;
        EXPECT_EQ(nowInNanoseconds(clock), static_cast<std::uint64_t>(seconds * 1e9)) << t;
        EXPECT_LE(nowInNanoseconds(clock), t);
        EXPECT_GE(nowInNanoseconds(clock) + 1'000, t);
    }
}

TEST(VideoFormatDescription, FromValues) {
    const auto d = VideoFormatDescription::create(kPixelFormat32BGRA, 1920, 1080);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->mediaSubtype, 0x42475241u);
    EXPECT_EQ(d->width, 1920);
    EXPECT_EQ(d->height, 1080);
    EXPECT_FALSE(VideoFormatDescription::create(kPixelFormat32BGRA, 0, 1080).has_value());
    EXPECT_FALSE(VideoFormatDescription::create(kPixelFormat32BGRA, 1920, -1).has_value());
}

TEST(VideoFormatDescription, FromAnImageBuffer) {
    auto buffer = PixelBuffer::create(640, 480);
    const auto d = VideoFormatDescription::forImageBuffer(*buffer);
    EXPECT_EQ(d, *VideoFormatDescription::create(kPixelFormat32BGRA, 640, 480));
    EXPECT_TRUE(d.matches(*buffer));
    EXPECT_FALSE(VideoFormatDescription::create(kPixelFormat32BGRA, 640, 481)->matches(*buffer));
}

class SampleBufferTest : public ::testing::Test {
  protected:
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::create(64, 32, {.shareable = true});
    SampleTiming timing{MediaTime::make(1, 30), MediaTime::make(7'000'000'000, 1'000'000'000),
                        MediaTime::invalid()};
};

TEST_F(SampleBufferTest, CarriesTheImageItsFormatAndTiming) {
    const auto format = VideoFormatDescription::forImageBuffer(*buffer);
    auto sample = SampleBuffer::createForImageBuffer(buffer, true, format, timing);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->imageBuffer(), buffer);  // the same buffer, not a copy
    EXPECT_EQ(sample->formatDescription(), format);
    EXPECT_EQ(sample->timing(), timing);
    EXPECT_FALSE(sample->timing().decodeTimeStamp.valid);
    EXPECT_TRUE(sample->dataReady());
    EXPECT_EQ(buffer.use_count(), 2);
    sample.reset();
    EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(SampleBufferTest, RefusesAMissingBufferOrAFormatThatDoesNotDescribeIt) {
    const auto format = VideoFormatDescription::forImageBuffer(*buffer);
    EXPECT_EQ(SampleBuffer::createForImageBuffer(nullptr, true, format, timing), nullptr);
    const VideoFormatDescription wrong[] = {
        {kPixelFormat32BGRA, 64, 33},
        {kPixelFormat32BGRA, 65, 32},
        {fourCharCode('4', '2', '0', 'v'), 64, 32},
    };
    for (const auto& w : wrong) {
        EXPECT_EQ(SampleBuffer::createForImageBuffer(buffer, true, w, timing), nullptr)
            << w.width << "x" << w.height << " " << w.mediaSubtype;
    }
}

}  // namespace
}  // namespace corvane::media
