// ostrel-camera-extension: publishes the virtual camera "Corvane" and serves it until
// SIGTERM or SIGINT.

#include <cstdlib>

#include "camera_extension/entry.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/run_loop.h"
#include "platform/log/logger.h"

int main() {
    using namespace corvane;
    dispatch::RunLoop mainLoop(queueLabel("main"));
    // Before any other thread, so that only the waiter takes the signals.
    TerminationSignals signals(mainLoop);

    auto logSink = log::makeSystemSink();
    dispatch::SerialQueueFactory queues;
    const ExtensionContext context{
        .queues = queues,
        .clock = dispatch::MonotonicClock::shared(),
        .logSink = logSink,
        .fatal = exitingFatalHandler(logSink),
    };

    // The one place that chooses how clients reach the extension.
    cmio::InProcessCameraSystem cameraSystem(queues.makeSerialQueue(
        queueLabel("cameraSystem"), dispatch::QualityOfService::userInteractive));
    return runExtension(cameraSystem, context, mainLoop);
}
