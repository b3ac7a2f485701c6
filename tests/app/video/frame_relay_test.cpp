#include "app/video/frame_relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

// A write says whether the relay was empty, so the first picture after none is told once.
TEST(FrameRelayTest, AWriteSaysWhetherTheRelayWasEmpty) {
    FrameRelay relay;
    auto first = std::make_shared<StandIn>(StandIn{1});
    EXPECT_TRUE(relay.setImage(imageFor(first)));
    EXPECT_FALSE(relay.setImage(imageFor(first)));
    EXPECT_FALSE(relay.setImage(nullptr));
    EXPECT_TRUE(relay.setImage(nullptr)) << "a clear of an empty relay";
    EXPECT_TRUE(relay.setImage(imageFor(first)));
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

// One writer on its own thread, one reader here: every read is empty or a whole image.
TEST(FrameRelayTest, ReaderAndWriterOnDifferentThreads) {
    FrameRelay relay;
    std::thread writer([&relay] {
        for (int i = 1; i <= 2000; ++i) {
            relay.setImage(imageFor(std::make_shared<StandIn>(StandIn{i})));
        }
        relay.setImage(nullptr);
    });
    int nonEmpty = 0;
    for (int i = 0; i < 2000; ++i) {
        if (const auto image = relay.image()) {
            const int value = reinterpret_cast<const StandIn*>(image.get())->value;
            EXPECT_GE(value, 1);
            EXPECT_LE(value, 2000);
            ++nonEmpty;
        }
    }
    writer.join();
    EXPECT_EQ(relay.image(), nullptr);
    EXPECT_GE(nonEmpty, 0);
}

}  // namespace
}  // namespace corvane
