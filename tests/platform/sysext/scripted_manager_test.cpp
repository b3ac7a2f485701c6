#include "platform/sysext/scripted/scripted_manager.h"

#include <gtest/gtest.h>

#include "platform/dispatch/manual_run_loop.h"
#include "tests/platform/sysext/recording_delegate.h"

namespace corvane::sysext {
namespace {

using Scripted = ScriptedExtensionManager;
using testing::RecordingDelegate;

class ScriptedExtensionManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ActivationRequest> submit(const std::shared_ptr<RecordingDelegate>& delegate) {
        auto request = ActivationRequest::activation("ext", main);
        request->setDelegate(delegate);
        manager.submitRequest(request);
        return request;
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<dispatch::Queue> main = loop.makeQueue("main");
    Scripted manager;
    std::shared_ptr<RecordingDelegate> first = std::make_shared<RecordingDelegate>(main);
    std::shared_ptr<RecordingDelegate> second = std::make_shared<RecordingDelegate>(main);
};

TEST_F(ScriptedExtensionManagerTest, AnswersWithTheScriptInOrderOnTheRequestsQueue) {
    first->answer = ReplacementAction::cancel;
    manager.addScript({Scripted::AskReplacement{{"ext", "1"}, {"ext", "2"}},
                       Scripted::NeedApproval{},
                       Scripted::Fail{Error::installer(ErrorCode::requestCanceled, "canceled")}});
    submit(first);
    EXPECT_TRUE(first->calls.empty());  // nothing until the queue runs

    loop.runUntilIdle();
    EXPECT_EQ(first->calls, (std::vector<std::string>{"replace 1 with 2", "approval",
                                                      "failed app.corvane.sysext 11"}));
    EXPECT_FALSE(first->offQueue);
    EXPECT_EQ(manager.replacementAnswers(),
              std::vector<ReplacementAction>{ReplacementAction::cancel});
}

TEST_F(ScriptedExtensionManagerTest, UnscriptedRequestWaitsForLaterAnswers) {
    auto request = submit(first);
    loop.runUntilIdle();
    EXPECT_TRUE(first->calls.empty());
    EXPECT_TRUE(manager.isPending(request));

    manager.answer(request, Scripted::Finish{RequestResult::willCompleteAfterReboot, {}});
    EXPECT_FALSE(manager.isPending(request));
    loop.runUntilIdle();
    EXPECT_EQ(first->calls, std::vector<std::string>{"finished 1"});
}

TEST_F(ScriptedExtensionManagerTest, NewRequestSupersedesOnlyUnansweredOnes) {
    manager.addScript({Scripted::NeedApproval{}});
    manager.addScript({Scripted::Finish{}});
    manager.addScript({});
    submit(first);
    submit(second);  // the first is still waiting for approval
    auto third = std::make_shared<RecordingDelegate>(main);
    submit(third);  // the second has finished: nothing to supersede
    loop.runUntilIdle();

    EXPECT_EQ(first->calls, (std::vector<std::string>{"approval", "failed app.corvane.sysext 12"}));
    EXPECT_EQ(second->calls, std::vector<std::string>{"finished 0"});
    EXPECT_TRUE(third->calls.empty());
}

TEST_F(ScriptedExtensionManagerTest, AnswersToAGoneDelegateAreDropped) {
    manager.addScript({Scripted::NeedApproval{}, Scripted::Finish{}});
    auto request = submit(first);
    first.reset();
    EXPECT_EQ(loop.runUntilIdle(), 2U);
    EXPECT_EQ(request->delegate(), nullptr);
}

}  // namespace
}  // namespace corvane::sysext
