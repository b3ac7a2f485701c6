#include "app/virtual_camera/system_extension_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/sysext/scripted/scripted_manager.h"

namespace corvane {
namespace {

using sysext::ErrorCode;
using Scripted = sysext::ScriptedExtensionManager;

class SystemExtensionManagerTest : public ::testing::Test {
  protected:
    // An outcome callback that records what it gets and whether it ran on the main queue.
    SystemExtensionManager::OutcomeCallback recorder(std::vector<Outcome>& into) {
        return [this, &into](Outcome outcome) {
            EXPECT_TRUE(main->isCurrent());
            into.push_back(std::move(outcome));
        };
    }

    sysext::Error installerError(ErrorCode code, std::string description = "system's text") {
        return sysext::Error::installer(code, std::move(description));
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<dispatch::Queue> main = loop.makeQueue(queueLabel("main"));
    std::shared_ptr<Scripted> system = std::make_shared<Scripted>();
    std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
    std::shared_ptr<SystemExtensionManager> manager =
        SystemExtensionManager::create(system, main, sink);
    std::vector<Outcome> outcomes;
};

TEST_F(SystemExtensionManagerTest, ActivateSubmitsOneRequestForTheExtensionOnTheMainQueue) {
    manager->activate(recorder(outcomes));

    ASSERT_EQ(system->submitted().size(), 1U);
    EXPECT_EQ(system->submitted()[0]->identifier(), "app.corvane.Ostrel.CameraExtension");
    EXPECT_EQ(system->submitted()[0]->queue(), main);
    EXPECT_EQ(system->submitted()[0]->delegate(), manager);
    loop.runUntilIdle();
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(SystemExtensionManagerTest, ReplacesTheInstalledExtensionWhateverItsVersion) {
    struct Case {
        const char* installed;
        const char* carried;
    };
    const Case cases[] = {{"1.0", "2.0"}, {"2.0", "2.0"}, {"3.1", "2.0"}};
    for (const auto& c : cases) {
        system->addScript({Scripted::AskReplacement{{extensionIdentifier(), c.installed},
                                                    {extensionIdentifier(), c.carried}},
                           Scripted::Finish{}});
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        manager->activate(recorder(outcomes));
        loop.runUntilIdle();
    }

    EXPECT_EQ(system->replacementAnswers(),
              std::vector<sysext::ReplacementAction>(3, sysext::ReplacementAction::replace));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 3U);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i].level, log::Level::info);
        EXPECT_EQ(records[i].subsystem, "app.corvane.Ostrel");
        EXPECT_EQ(records[i].category, "SystemExtension");
        EXPECT_EQ(records[i].message,
                  std::string("Replacing ") + cases[i].installed + " with " + cases[i].carried);
    }
    EXPECT_EQ(outcomes, std::vector<Outcome>(3, Outcome::completed()));
}

TEST_F(SystemExtensionManagerTest, ApprovalThenCompletionArriveInOrderOnTheMainQueue) {
    system->addScript({Scripted::NeedApproval{}});
    manager->activate(recorder(outcomes));
    loop.runUntilIdle();
    ASSERT_EQ(outcomes, std::vector<Outcome>{Outcome::needsUserApproval()});
    EXPECT_EQ(sink->messages(log::Level::info),
              std::vector<std::string>{"Extension needs user approval"});

    // The user approves in the system's settings; the request then finishes.
    system->answer(system->submitted()[0], Scripted::Finish{sysext::RequestResult::completed, {}});
    loop.runUntilIdle();

    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::needsUserApproval(), Outcome::completed()}));
    EXPECT_EQ(sink->records().size(), 1U);  // finishing logs nothing
}

TEST_F(SystemExtensionManagerTest, OutcomesArriveAfterTheDelegateCallReturns) {
    manager->activate(recorder(outcomes));
    const auto& request = *system->submitted()[0];

    manager->requestDidFinish(request, sysext::RequestResult::completed, "");
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(loop.pendingCount(), 1U);

    loop.runUntilIdle();
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::completed()});
}

TEST_F(SystemExtensionManagerTest, MapsFinishResults) {
    struct Case {
        long result;
        Outcome expected;
    };
    const Case cases[] = {{0, Outcome::completed()},
                          {1, Outcome::needsReboot()},
                          {2, Outcome::completed()},
                          {-1, Outcome::completed()}};
    for (const auto& c : cases) {
        system->addScript({Scripted::Finish{static_cast<sysext::RequestResult>(c.result), {}}});
        manager->activate(recorder(outcomes));
        loop.runUntilIdle();
        ASSERT_FALSE(outcomes.empty());
        EXPECT_EQ(outcomes.back(), c.expected) << "result " << c.result;
    }
    EXPECT_EQ(outcomes.size(), std::size(cases));
    EXPECT_TRUE(sink->records().empty());
}

TEST_F(SystemExtensionManagerTest, FailuresBecomeTheTableMessageOrTheSystemsDescription) {
    const std::string description = "The operation couldn't be completed.";
    struct Case {
        long code;
        std::string expected;  // empty: the error's own description
    };
    const std::vector<Case> cases = {
        {3, "Corvane must live in /Applications to install its camera extension."},
        {4,
         "macOS wouldn't load the camera extension. It has to be signed with a Developer ID "
         "certificate and notarized."},
        {8, "The code signature is invalid."},
        {9,
         "Validation failed \xE2\x80\x94 check the extension's code signature and entitlements."},
        {10, "Blocked by system policy. Move Ostrel.app into /Applications and try again."},
        {12, "A newer install request replaced this one."},
        {13,
         "Approve Ostrel in System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items & "
         "Extensions."},
        {1, ""},
        {2, ""},
        {5, ""},
        {6, ""},
        {7, ""},
        {11, ""},
        {0, ""},
        {14, ""},
        {-3, ""},
    };
    for (const auto& c : cases) {
        sink->clear();
        outcomes.clear();
        const sysext::Error error{std::string(sysext::kErrorDomain), c.code, description};
        system->addScript({Scripted::Fail{error}});
        manager->activate(recorder(outcomes));
        loop.runUntilIdle();

        const std::string expected = c.expected.empty() ? description : c.expected;
        EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::failed(expected)}) << "code " << c.code;
        EXPECT_EQ(failureMessage(error), expected);
        EXPECT_EQ(sink->messages(log::Level::error),
                  std::vector<std::string>{"Extension request failed: " + description});
    }
}

TEST_F(SystemExtensionManagerTest, ErrorsOfOtherDomainsKeepTheirDescription) {
    const sysext::Error error{"org.example.OtherDomain", 13, "Something else went wrong."};
    EXPECT_EQ(failureMessage(error), "Something else went wrong.");
}

TEST_F(SystemExtensionManagerTest, SecondActivateSupersedesThePendingRequest) {
    system->addScript({Scripted::NeedApproval{}});
    system->addScript({Scripted::Finish{}});
    std::vector<Outcome> first;
    std::vector<Outcome> second;

    manager->activate(recorder(first));
    loop.runUntilIdle();
    manager->activate(recorder(second));
    loop.runUntilIdle();

    EXPECT_EQ(first, std::vector<Outcome>{Outcome::needsUserApproval()});
    EXPECT_EQ(second,
              (std::vector<Outcome>{Outcome::failed("A newer install request replaced this one."),
                                    Outcome::completed()}));
}

TEST_F(SystemExtensionManagerTest, LaterAnswersOfAnEarlierRequestReachTheLatestCallback) {
    system->setSupersedesPending(false);
    std::vector<Outcome> first;
    std::vector<Outcome> second;

    manager->activate(recorder(first));
    manager->activate(recorder(second));
    system->answer(system->submitted()[0], Scripted::NeedApproval{});
    system->answer(system->submitted()[0],
                   Scripted::Finish{sysext::RequestResult::willCompleteAfterReboot, {}});
    loop.runUntilIdle();

    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<Outcome>{Outcome::needsUserApproval(), Outcome::needsReboot()}));
}

TEST_F(SystemExtensionManagerTest, CallbackReadAtDeliveryNotWhenTheTaskRuns) {
    std::vector<Outcome> first;
    std::vector<Outcome> second;
    manager->activate(recorder(first));
    system->answer(system->submitted()[0], Scripted::Finish{});
    loop.runUntilIdle();
    ASSERT_EQ(first.size(), 1U);

    // A delivery queued before the next activate() still goes to the callback read then.
    manager->requestDidFinish(*system->submitted()[0], sysext::RequestResult::completed, "");
    manager->activate(recorder(second));
    loop.runUntilIdle();
    EXPECT_EQ(first.size(), 2U);
    EXPECT_TRUE(second.empty());
}

TEST_F(SystemExtensionManagerTest, OutcomeWithoutCallbackDoesNothing) {
    auto request = sysext::ActivationRequest::activation(extensionIdentifier(), main);
    manager->requestNeedsUserApproval(*request);
    manager->requestDidFail(*request, installerError(ErrorCode::unknown));
    EXPECT_EQ(loop.runUntilIdle(), 2U);
    EXPECT_EQ(sink->records().size(), 2U);  // the log lines are written all the same

    manager->activate(SystemExtensionManager::OutcomeCallback{});
    system->answer(system->submitted()[0], Scripted::Finish{});
    loop.runUntilIdle();
    SUCCEED();
}

TEST_F(SystemExtensionManagerTest, AnswersAfterTheManagerIsGoneAreDropped) {
    manager->activate(recorder(outcomes));
    auto request = system->submitted()[0];
    manager.reset();

    system->answer(request, Scripted::NeedApproval{});
    system->answer(request, Scripted::Fail{installerError(ErrorCode::unknown)});
    loop.runUntilIdle();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(sink->records().empty());
}

}  // namespace
}  // namespace corvane
