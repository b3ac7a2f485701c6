// Who may start which stream, the streaming counter with its idle timer, and the sink's
// consume loop.

#include "extension_fixture.h"

namespace corvane::testing {
namespace {

class StreamingTest : public ExtensionTest {
  protected:
    void SetUp() override { build(); }
};

TEST_F(StreamingTest, OnlyTheHostApplicationMayStartTheSink) {
    auto stranger = feeder("com.example.Impostor");
    EXPECT_NE(stranger->start(), cmio::kStatusOK);
    EXPECT_FALSE(deviceSource().sinkStarted());
    EXPECT_FALSE(deviceSource().streamSink()->client()) << "a refused client is not stored";

    auto host = feeder();
    EXPECT_EQ(host->start(), cmio::kStatusOK);
    EXPECT_TRUE(deviceSource().sinkStarted());
    ASSERT_TRUE(deviceSource().streamSink()->client());
    EXPECT_EQ(deviceSource().streamSink()->client()->signingIdentifier(), "app.corvane.Ostrel");
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U);

    // A later refusal leaves the stored client alone.
    EXPECT_FALSE(deviceSource().streamSink()->authorizedToStartStream(
        std::make_shared<const cmio::Client>(99, "app.corvane.Ostrel.CameraExtension")));
    EXPECT_EQ(deviceSource().streamSink()->client()->signingIdentifier(), "app.corvane.Ostrel");
}

TEST_F(StreamingTest, EveryClientMayWatchTheOutput) {
    for (const auto* identifier : {"com.example.Call", "", "app.corvane.Ostrel"}) {
        EXPECT_TRUE(deviceSource().streamSource()->authorizedToStartStream(
            std::make_shared<const cmio::Client>(1, identifier)));
    }
}

TEST_F(StreamingTest, StartingTheSinkBeforeAnyClientWasAuthorisedLeavesItStopped) {
    EXPECT_FALSE(deviceSource().streamSink()->startStream());
    EXPECT_FALSE(deviceSource().sinkStarted());
}

TEST_F(StreamingTest, TheCounterFollowsTwoViewersAndAStrayStopLeavesItAtZero) {
    auto first = viewer("com.example.A");
    auto second = viewer("com.example.B");
    ASSERT_EQ(first->start(), cmio::kStatusOK);
    ASSERT_EQ(second->start(), cmio::kStatusOK);
    EXPECT_EQ(deviceSource().streamingCounter(), 2U);
    EXPECT_TRUE(deviceSource().hasTimer());

    ASSERT_EQ(first->stop(), cmio::kStatusOK);
    EXPECT_EQ(deviceSource().streamingCounter(), 1U);
    EXPECT_TRUE(deviceSource().hasTimer());
    const std::size_t before = second->frames.size();
    loop.advance(kFrameInterval * 3);
    EXPECT_GT(second->frames.size(), before) << "the timer keeps running for the remaining viewer";

    ASSERT_EQ(second->stop(), cmio::kStatusOK);
    EXPECT_EQ(deviceSource().streamingCounter(), 0U);
    EXPECT_FALSE(deviceSource().hasTimer());

    const std::size_t sentBefore = first->frames.size() + second->frames.size();
    EXPECT_FALSE(deviceSource().streamSource()->stopStream());  // the framework's stray stop
    EXPECT_EQ(deviceSource().streamingCounter(), 0U);
    EXPECT_FALSE(deviceSource().hasTimer());
    loop.advance(kFrameInterval * 10);
    EXPECT_EQ(first->frames.size() + second->frames.size(), sentBefore) << "no tick is left behind";
}

TEST_F(StreamingTest, TheIdleTimerIsStrictWithoutLeewayAndTicksThirtyTimesASecond) {
    auto watcher = viewer();
    ASSERT_EQ(watcher->start(), cmio::kStatusOK);
    loop.runUntilIdle();
    ASSERT_EQ(watcher->frames.size(), 1U) << "the first tick comes at once";
    loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(watcher->frames.size(), 31U);
    for (std::size_t i = 1; i < watcher->frames.size(); ++i) {
        // Host times pass through seconds as a double, so they may be a nanosecond off.
        EXPECT_NEAR(
            static_cast<double>(watcher->frames[i].hostTime - watcher->frames[i - 1].hostTime),
            33'333'333.0, 1.0);
    }
}

TEST_F(StreamingTest, ASinkStopLetsTheRequestInFlightFinishAndEndsTheLoop) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    ASSERT_EQ(host->stop(), cmio::kStatusOK);
    EXPECT_FALSE(deviceSource().sinkStarted());
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U) << "not withdrawn";
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    EXPECT_EQ(host->notices.size(), 1U) << "the frame in flight is still handled";
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 0U);
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    EXPECT_EQ(host->notices.size(), 1U) << "no further request was issued";
}

TEST_F(StreamingTest, AConsumeErrorIsLoggedOnceAndANewRequestFollows) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    system.failPendingConsumeRequests(host->ids.sink,
                                      cmio::Error{-12, "The buffer could not be read"});
    loop.runUntilIdle();
    EXPECT_EQ(errorCount("consumeSampleBuffer failed: The buffer could not be read"), 1U);
    EXPECT_EQ(logSink->messages(log::Level::error).size(), 1U);
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U);
    EXPECT_EQ(deviceSource().lastAppFrameHostTime(), 0U) << "no other state changes";
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    EXPECT_EQ(host->notices.size(), 1U);
}

TEST_F(StreamingTest, AConsumeErrorAfterTheSinkStoppedEndsTheLoop) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    ASSERT_EQ(host->stop(), cmio::kStatusOK);
    system.failPendingConsumeRequests(host->ids.sink, cmio::Error{-12, "gone"});
    loop.runUntilIdle();
    EXPECT_EQ(errorCount("consumeSampleBuffer failed: gone"), 1U);
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 0U);
}

// The host quits without stopping anything, as it does on every normal quit.
TEST_F(StreamingTest, AHostThatLeavesIsLoggedAsLeavingNotAsAFailedRequest) {
    auto host = feeder();
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    ASSERT_TRUE(host->feed());
    loop.runUntilIdle();
    ASSERT_EQ(host->notices.size(), 1U);
    host.reset();
    loop.runUntilIdle();
    std::vector<std::string> left;
    for (const auto& m : logSink->messages(log::Level::info)) {
        EXPECT_EQ(m.find("consumeSampleBuffer failed"), std::string::npos) << m;
        if (m.rfind("the host left (client ", 0) == 0) {
            left.push_back(m);
        }
    }
    ASSERT_EQ(left.size(), 1U);
    EXPECT_NE(left[0].find("its feed ended"), std::string::npos) << left[0];
    EXPECT_EQ(logSink->messages(log::Level::error), std::vector<std::string>{});
    EXPECT_FALSE(deviceSource().sinkStarted());
}

TEST_F(StreamingTest, StoppingAndStartingTheSinkKeepsExactlyOneRequestOutstanding) {
    auto host = feeder();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(host->start(), cmio::kStatusOK);
        ASSERT_EQ(host->stop(), cmio::kStatusOK);
    }
    ASSERT_EQ(host->start(), cmio::kStatusOK);
    EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(host->feed());
        loop.runUntilIdle();
        EXPECT_EQ(host->notices.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(system.pendingConsumeRequests(host->ids.sink), 1U);
    }
}

// Two connections of the host application (two instances, or one restarting): the one that
// stops, or goes, ends its own feed only.
TEST_F(StreamingTest, AFeederThatStopsOrLeavesEndsOnlyItsOwnLoop) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the first leaves" : "the first stops");
        auto first = feeder();
        auto second = feeder();
        ASSERT_EQ(first->start(), cmio::kStatusOK);
        ASSERT_EQ(second->start(), cmio::kStatusOK);
        if (leaves) {
            first.reset();
        } else {
            ASSERT_EQ(first->stop(), cmio::kStatusOK);
        }
        loop.runUntilIdle();
        EXPECT_TRUE(deviceSource().sinkStarted());
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(second->feed());
            loop.runUntilIdle();
            EXPECT_EQ(second->notices.size(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(system.pendingConsumeRequests(second->ids.sink), leaves ? 1U : 2U)
            << "the stopped feeder's request stays until its next frame";
        EXPECT_EQ(logSink->messages(log::Level::error).size(), 0U);
        ASSERT_EQ(second->stop(), cmio::kStatusOK);
        EXPECT_FALSE(deviceSource().sinkStarted());
        if (first) {
            ASSERT_TRUE(first->feed());
        }
        ASSERT_TRUE(second->feed());
        loop.runUntilIdle();
    }
}

class NoPoolTest : public ExtensionTest {
  protected:
    void SetUp() override {
        noPool = true;
        build();
    }
};

TEST_F(NoPoolTest, StartingTheOutputSucceedsButNothingIsEverSent) {
    auto watcher = viewer();
    auto host = feeder();
    EXPECT_EQ(watcher->start(), cmio::kStatusOK);
    EXPECT_EQ(host->start(), cmio::kStatusOK);
    EXPECT_EQ(deviceSource().streamingCounter(), 0U);
    EXPECT_FALSE(deviceSource().hasTimer());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(host->feed());
        loop.advance(kFrameInterval);
    }
    loop.advance(std::chrono::seconds(2));
    EXPECT_TRUE(watcher->frames.empty());
    EXPECT_EQ(host->notices.size(), 10U) << "the sink still consumes";
    EXPECT_TRUE(fatalMessages.empty());
}

}  // namespace
}  // namespace corvane::testing
