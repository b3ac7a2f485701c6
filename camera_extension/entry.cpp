#include "camera_extension/entry.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/signals.h"

namespace corvane {
namespace {

// Sent by the destructor to wake the waiter when no signal came.
constexpr int kWakeSignal = SIGUSR1;

}  // namespace

int runExtension(cmio::ExtensionHost& host, const ExtensionContext& context,
                 dispatch::RunLoop& mainLoop) {
    // Kept until the loop ends, which in normal operation is the end of the process.
    auto providerSource = OstrelProviderSource::make(host, context);
    if (!providerSource) {
        return EXIT_FAILURE;
    }
    host.startService(providerSource->provider());
    mainLoop.run();
    return EXIT_SUCCESS;
}

FatalHandler exitingFatalHandler(std::shared_ptr<log::Sink> logSink) {
    return [logger = extensionLogger(std::move(logSink))](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        logger.error("%{public}s", message);
        std::exit(EXIT_FAILURE);
    };
}

TerminationSignals::TerminationSignals(dispatch::RunLoop& loop) {
    const sigset_t set = blockForWaiting({SIGTERM, SIGINT, kWakeSignal});
    waiter_ = std::thread([&loop, set] {
        int signal = 0;
        if (sigwait(&set, &signal) == 0 && signal != kWakeSignal) {
            loop.stop();
        }
    });
}

TerminationSignals::~TerminationSignals() {
    if (waiter_.joinable()) {
        // A pending SIGTERM already ended the wait; otherwise this wakes it.
        pthread_kill(waiter_.native_handle(), kWakeSignal);
        waiter_.join();
    }
}

}  // namespace corvane
