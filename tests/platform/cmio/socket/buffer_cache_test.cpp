#include "platform/cmio/socket/buffer_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace corvane::cmio::socket {
namespace {

// A shared buffer's memfd, duplicated as a peer would pass it.
UniqueFd passed(const std::shared_ptr<media::PixelBuffer>& buffer) {
    return UniqueFd(::fcntl(buffer->memfd(), F_DUPFD_CLOEXEC, 0));
}

wire::ImageInfo imageOf(const media::PixelBuffer& b) {
    return {b.width(), b.height(), static_cast<std::uint32_t>(b.bytesPerRow()), b.pixelFormat()};
}

TEST(BufferCache, KeepsPassedBuffersByIdAndDropsTheLeastRecentlyUsed) {
    BufferCache cache(2);
    std::vector<std::shared_ptr<media::PixelBuffer>> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(media::PixelBuffer::create(16, 8, {.shareable = true}));
        ASSERT_TRUE(sent.back() && sent.back()->memfd() >= 0);
    }
    const wire::ImageInfo image = imageOf(*sent[0]);
    auto a = cache.take(1, passed(sent[0]), image);
    ASSERT_TRUE(a.buffer) << a.error;
    EXPECT_FALSE(a.buffer->isWritable()) << "mapped read-only";
    ASSERT_TRUE(cache.take(2, passed(sent[1]), image).buffer);
    // Naming 1 again makes it the most recent; 2 goes when 3 comes.
    EXPECT_EQ(cache.take(1, {}, image).buffer, a.buffer);
    const auto third = cache.take(3, passed(sent[2]), image);
    ASSERT_TRUE(third.buffer);
    EXPECT_EQ(third.evicted, 2u);
    EXPECT_TRUE(cache.contains(1) && cache.contains(3) && !cache.contains(2));

    struct Case {
        const char* name;
        std::uint64_t id;
        wire::ImageInfo image;
        std::string_view error;
    };
    wire::ImageInfo narrower = image;
    narrower.width = 8;
    const Case refused[] = {
        {"an ID never passed", 9, image, "frame names a buffer it never passed"},
        {"an ID forgotten", 2, image, "frame names a buffer it never passed"},
        {"another geometry", 1, narrower, "frame geometry differs from its buffer"},
    };
    for (const Case& c : refused) {
        const auto taken = cache.take(c.id, {}, c.image);
        EXPECT_FALSE(taken.buffer) << c.name;
        EXPECT_EQ(taken.error, c.error) << c.name;
    }
    // A plain descriptor, not a sealed memfd, is refused and changes nothing.
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    ::close(pipes[1]);
    const auto pipe = cache.take(4, UniqueFd(pipes[0]), image);
    EXPECT_FALSE(pipe.buffer);
    EXPECT_EQ(pipe.error, "buffer descriptor is not a memfd");
    EXPECT_EQ(cache.size(), 2u);
    cache.forget(1);
    EXPECT_FALSE(cache.contains(1));
}

}  // namespace
}  // namespace corvane::cmio::socket
