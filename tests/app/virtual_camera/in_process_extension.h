#pragma once
// The real camera extension serving on the in-process camera system, on manual time: the
// other end of the host's sink for the tests that feed it. A fatal error of the extension
// fails the test.
// Lifecycle: the extension serves from construction until the fixture goes.
// Thread: the test's thread; the camera system's work runs when the test runs `loop`.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "camera_extension/ostrel_provider_source.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/log/logger.h"

namespace corvane::testing {

struct InProcessExtension : ::testing::Test {
    InProcessExtension() {
        extension = OstrelProviderSource::make(system, context);
        system.startService(extension->provider());
    }
    dispatch::ManualClock clock;
    dispatch::ManualRunLoop loop{clock};
    std::shared_ptr<log::MemorySink> logSink = std::make_shared<log::MemorySink>();
    ExtensionContext context{loop, clock, logSink, [](const std::string& m) { FAIL() << m; }};
    cmio::InProcessCameraSystem system{loop.makeQueue("framework")};
    std::unique_ptr<OstrelProviderSource> extension;
};

}  // namespace corvane::testing
