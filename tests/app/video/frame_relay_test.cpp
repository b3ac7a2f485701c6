#include "app/video/frame_relay.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane {
namespace {

// The relay only moves counted references, so a stand-in object behind the image type is
// enough: it is never looked at, only shared.
struct StandIn {
    int value;
};
FrameRelay::ImagePtr imageFor(const std::shared_ptr<StandIn>& owner) {
    return FrameRelay::ImagePtr(owner, reinterpret_cast<const image::Image*>(owner.get()));
}

TEST(FrameRelayTest, EmptyBeforeTheFirstFrameAndAfterAClear) {
    FrameRelay relay;
    EXPECT_EQ(relay.image(), nullptr);

    auto first = std::make_shared<StandIn>(StandIn{1});
    relay.setImage(imageFor(first));
    EXPECT_NE(relay.image(), nullptr);

    relay.setImage(nullptr);
    EXPECT_EQ(relay.image(), nullptr);
}

TEST(FrameRelayTest, KeepsOnlyTheNewestAndReadersKeepTheirOwnReference) {
    FrameRelay relay;
    auto first = std::make_shared<StandIn>(StandIn{1});
    auto second = std::make_shared<StandIn>(StandIn{2});
    relay.setImage(imageFor(first));
    const FrameRelay::ImagePtr held = relay.image();

    relay.setImage(imageFor(second));
    EXPECT_EQ(relay.image().get(), reinterpret_cast<const image::Image*>(second.get()));
    // The reader's reference outlives the replacement; the relay itself let go of it.
    EXPECT_EQ(held.get(), reinterpret_cast<const image::Image*>(first.get()));
    EXPECT_EQ(first.use_count(), 2);

    std::weak_ptr<StandIn> gone = second;
    second.reset();
    relay.setImage(nullptr);
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace corvane
