// What the user reads when the Linux installer answers: its own failures in its own words
// (never a text written for another system), and a completed install's note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/virtual_camera/system_extension_manager.h"
#include "platform/base/bundle_identifier.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/sysext/linux/linux_extension_manager.h"

namespace corvane {
namespace {

// Takes requests and never answers them; the test answers for the system.
class SilentExtensionManager final : public sysext::ExtensionManager {
  public:
    void submitRequest(std::shared_ptr<sysext::ActivationRequest>) override {}
};

TEST(LinuxInstallerMessages, AMissingDaemonIsToldInLinuxTerms) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    auto main = loop.makeQueue(queueLabel("main"));
    sysext::InstallerPaths paths;
    paths.daemonExecutable = "/nonexistent/corvane/ostrel-camera-extension";
    auto installer = sysext::LinuxExtensionManager::create(paths, {}, loop);
    auto logs = std::make_shared<log::MemorySink>();
    auto manager = SystemExtensionManager::create(installer, main, logs);
    std::vector<Outcome> outcomes;
    manager->activate([&](Outcome o) { outcomes.push_back(std::move(o)); });
    loop.runUntilIdle();

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], Outcome::failed("The camera extension’s program is missing "
                                           "(/nonexistent/corvane/ostrel-camera-extension). "
                                           "Reinstall Corvane and try again."));
}

TEST(LinuxInstallerMessages, EveryLinuxErrorKeepsItsSentence) {
    for (long code = 1; code <= 7; ++code) {
        const auto error =
            sysext::linuxError(static_cast<sysext::LinuxErrorCode>(code), "the detail");
        EXPECT_EQ(failureMessage(error), error.localizedDescription) << code;
        EXPECT_NE(error.localizedDescription.find("the detail"), std::string::npos) << code;
    }
}

TEST(LinuxInstallerMessages, TheNoteOfACompletedInstallReachesTheOutcomeAndTheLog) {
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    auto main = loop.makeQueue(queueLabel("main"));
    auto logs = std::make_shared<log::MemorySink>();
    auto manager =
        SystemExtensionManager::create(std::make_shared<SilentExtensionManager>(), main, logs);
    std::vector<Outcome> outcomes;
    auto request = sysext::ActivationRequest::activation(extensionIdentifier(), main);
    const std::string note = sysext::loopbackNote(sysext::LoopbackShortfall::helperUnavailable);
    manager->activate([&](Outcome o) { outcomes.push_back(std::move(o)); });
    manager->requestDidFinish(*request, sysext::RequestResult::completed, note);
    loop.runUntilIdle();

    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::completed(note)});
    EXPECT_EQ(logs->count("Extension activated with a limitation: " + note), 1u);
}

}  // namespace
}  // namespace corvane
