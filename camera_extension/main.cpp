// ostrel-camera-extension: publishes the virtual camera "Corvane" and serves it until
// SIGTERM or SIGINT, to clients of its socket under $XDG_RUNTIME_DIR, to PipeWire
// applications as the camera node "corvane" while a PipeWire server runs and, when a
// v4l2loopback device labelled "Corvane" exists, to every V4L2 application.
//   --host-executable PATH  the program whose connections may feed the sink (tests)
//   --no-loopback           do not bridge to v4l2loopback
//   --no-pipewire           do not publish the PipeWire camera node

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "camera_extension/entry.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/daemon.h"
#include "platform/dispatch/run_loop.h"
#include "platform/log/logger.h"

namespace {

constexpr const char* kUsage =
    "Usage: ostrel-camera-extension [options]\n"
    "Publishes the virtual camera \"Corvane\" until SIGTERM or SIGINT; started on demand by\n"
    "its systemd user socket, ostrel-camera-extension.socket.\n"
    "  --no-loopback   do not write to a v4l2loopback device labelled Corvane\n"
    "  --no-pipewire   do not publish the PipeWire camera node \"corvane\"\n"
    "  --help          this text\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_SUCCESS;
        }
    }
    dispatch::RunLoop mainLoop(queueLabel("main"));
    // A signal first ends the service (while the extension's sources still exist), then
    // the main loop; so no client request can reach a source that is gone.
    dispatch::RunLoop termination(queueLabel("termination"));
    // Before any other thread, so that only the waiter takes the signals.
    TerminationSignals signals(termination);

    auto logSink = log::makeSystemSink();
    dispatch::SerialQueueFactory queues;
    const ExtensionContext context{
        .queues = queues,
        .clock = dispatch::MonotonicClock::shared(),
        .logSink = logSink,
        .fatal = exitingFatalHandler(logSink),
    };

    // The one place that chooses how clients reach the extension: the socket.
    std::string error;
    auto options = cmio::socket::parseDaemonOptions(argc, argv, error);
    auto daemon = options ? cmio::socket::SocketDaemon::create(*options, logSink, error) : nullptr;
    if (!daemon) {
        std::fprintf(stderr, "ostrel-camera-extension: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    // Runs once the loop runs, that is after the service has started.
    mainLoop.async([&daemon] { daemon->serving(); });
    std::thread shutdown([&] {
        termination.run();
        daemon->stopServing();
        mainLoop.stop();
    });
    const int status = runExtension(daemon->host(), context, mainLoop);
    termination.stop();  // when the extension ended on its own
    shutdown.join();
    return status;
}
