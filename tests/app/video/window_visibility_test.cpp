#include "app/video/window_visibility.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/manual_run_loop.h"

namespace corvane {
namespace {

class FakeWindow final : public WatchedWindow {
  public:
    explicit FakeWindow(bool visible) : visible_(visible) {}
    [[nodiscard]] bool isVisible() const override { return visible_; }
    std::shared_ptr<void> observeVisibility(VisibilityHandler handler) override {
        auto shared = std::make_shared<VisibilityHandler>(std::move(handler));
        handler_ = shared;
        return shared;
    }
    void set(bool visible) {
        visible_ = visible;
        changeWith(visible);
    }
    void changeWith(std::optional<bool> value) {
        if (auto h = handler_.lock()) {
            (*h)(value);
        }
    }
    [[nodiscard]] bool observed() const { return !handler_.expired(); }

  private:
    bool visible_;
    std::weak_ptr<VisibilityHandler> handler_;
};

class WindowVisibilityTest : public ::testing::Test {
  protected:
    std::vector<bool> drain() {
        loop_.runUntilIdle();
        return std::exchange(reports_, {});
    }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::vector<bool> reports_;
    WindowVisibility reporter_{loop_.makeQueue("main"), [this](bool v) { reports_.push_back(v); }};
};

TEST_F(WindowVisibilityTest, FollowsOrderingOutAndBackInReportingEachChangeOnceAndLater) {
    FakeWindow window(true);
    reporter_.viewDidMoveToWindow(&window);
    EXPECT_TRUE(reports_.empty()) << "never called from inside report";
    EXPECT_EQ(drain(), std::vector<bool>{true});

    window.set(false);
    window.set(false);  // the same value twice: one call
    EXPECT_EQ(drain(), std::vector<bool>{false});
    window.set(true);
    EXPECT_EQ(drain(), std::vector<bool>{true});

    window.changeWith(std::nullopt);  // a notice without a new value changes nothing
    EXPECT_TRUE(drain().empty());
}

TEST_F(WindowVisibilityTest, MovingToAnotherWindowFollowsOnlyTheNewOne) {
    FakeWindow first(true);
    FakeWindow second(true);
    reporter_.viewDidMoveToWindow(&first);
    EXPECT_EQ(drain(), std::vector<bool>{true});

    reporter_.viewDidMoveToWindow(&second);
    EXPECT_TRUE(drain().empty()) << "the new window's state is the same";
    EXPECT_FALSE(first.observed());
    first.set(false);
    EXPECT_TRUE(drain().empty()) << "the old window is no longer followed";
    second.set(false);
    EXPECT_EQ(drain(), std::vector<bool>{false});

    FakeWindow third(true);
    reporter_.viewDidMoveToWindow(&third);
    EXPECT_EQ(drain(), std::vector<bool>{true});
}

TEST_F(WindowVisibilityTest, LeavingTheWindowReportsFalseAndDismantlingAfterThatNothingMore) {
    FakeWindow window(true);
    reporter_.viewDidMoveToWindow(&window);
    reporter_.viewDidMoveToWindow(nullptr);
    EXPECT_EQ(drain(), (std::vector<bool>{true, false}));
    reporter_.dismantle();
    EXPECT_TRUE(drain().empty());
}

TEST_F(WindowVisibilityTest, DismantlingAVisibleViewReportsFalseAndEndsTheWatch) {
    FakeWindow window(false);
    reporter_.viewDidMoveToWindow(&window);
    EXPECT_EQ(drain(), std::vector<bool>{false});
    window.set(true);
    EXPECT_EQ(drain(), std::vector<bool>{true});
    reporter_.dismantle();
    EXPECT_FALSE(window.observed());
    EXPECT_EQ(drain(), std::vector<bool>{false});
    window.set(true);
    reporter_.viewDidMoveToWindow(&window);
    EXPECT_TRUE(drain().empty()) << "a dismantled reporter stays quiet";
}

TEST(WindowVisibilityLifetimeTest, AQueuedReportStillArrivesAfterTheReporterIsGone) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop(clock);
    std::vector<bool> reports;
    {
        FakeWindow window(true);
        WindowVisibility reporter(loop.makeQueue("main"), [&](bool v) { reports.push_back(v); });
        reporter.viewDidMoveToWindow(&window);
    }
    loop.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace corvane
