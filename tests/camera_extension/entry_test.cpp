// The entry: build, serve until the loop stops, stop on SIGTERM; and the failure path.
// A binary of its own, so that no thread exists that could take the signal first.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "camera_extension/constants.h"
#include "camera_extension/entry.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"

namespace corvane {
namespace {

class EntryTest : public ::testing::Test {
  protected:
    ExtensionContext context() {
        return ExtensionContext{
            .queues = manual,
            .clock = clock,
            .logSink = std::make_shared<log::MemorySink>(),
            .fatal = [this](const std::string& message) { fatalMessages.push_back(message); },
        };
    }

    dispatch::ManualClock clock;
    dispatch::ManualRunLoop manual{clock};
    cmio::InProcessCameraSystem system{manual.makeQueue("cameraSystem")};
    dispatch::RunLoop mainLoop{"main"};
    std::vector<std::string> fatalMessages;
};

TEST_F(EntryTest, ServesTheDeviceUntilSigtermStopsTheMainLoop) {
    TerminationSignals signals(mainLoop);
    std::vector<std::string> seen;
    mainLoop.async([&] {
        // The service is up by the time the loop runs.
        auto client = system.connect("com.example.Call");
        for (auto device : client->devices()) {
            seen.push_back(client->deviceName(device).value_or(""));
        }
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(runExtension(system, context(), mainLoop), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"Corvane"});
    EXPECT_TRUE(fatalMessages.empty());
}

TEST_F(EntryTest, AFailedConstructionNeverStartsTheService) {
    system.failNextAddDevice(cmio::Error{1, "refused"});
    EXPECT_NE(runExtension(system, context(), mainLoop), 0);
    EXPECT_EQ(fatalMessages, std::vector<std::string>{"Failed to add device: refused"});
    EXPECT_FALSE(system.serviceStarted());
}

TEST(ExitingFatalHandlerTest, PrintsLogsAndExitsNonZero) {
    auto sink = std::make_shared<log::MemorySink>();
    EXPECT_EXIT(exitingFatalHandler(sink)("Failed to add stream: no room"),
                ::testing::ExitedWithCode(1), "Failed to add stream: no room");
}

}  // namespace
}  // namespace corvane
