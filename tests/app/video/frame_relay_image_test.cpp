#include <gtest/gtest.h>

#include "app/video/frame_relay.h"
#include "platform/image/image.h"

namespace corvane {
namespace {

TEST(FrameRelayImageTest, HoldsTheCameraImageUntilReplacedOrCleared) {
    FrameRelay relay;
    auto buffer = media::PixelBuffer::create(64, 48);
    std::weak_ptr<media::PixelBuffer> watched = buffer;
    const image::ImagePtr image = image::Image::fromPixelBuffer(std::move(buffer));
    ASSERT_NE(image, nullptr);

    relay.setImage(image);
    EXPECT_EQ(relay.image(), image);
    EXPECT_EQ(relay.image()->extent().width, 64);

    relay.setImage(image::Image::fromPixelBuffer(media::PixelBuffer::create(32, 32)));
    EXPECT_NE(relay.image(), image);
    EXPECT_FALSE(watched.expired()) << "still held by this test's reference";
    relay.setImage(nullptr);
    EXPECT_EQ(relay.image(), nullptr);
}

}  // namespace
}  // namespace corvane
