#pragma once
// The extension process's entry: everything main() does except choosing the camera system,
// so that each way of reaching clients (in-process, socket) shares it.
// Thread: main thread.

#include <memory>
#include <thread>

#include "camera_extension/extension_context.h"
#include "platform/cmio/extension.h"
#include "platform/dispatch/run_loop.h"

namespace corvane {

// Builds the provider source, starts the service on `host` and runs `mainLoop` until it is
// stopped; then 0. Non-zero when construction failed and context.fatal returned.
[[nodiscard]] int runExtension(cmio::ExtensionHost& host, const ExtensionContext& context,
                               dispatch::RunLoop& mainLoop);

// Prints the message on stderr, logs it as an error and exits with status 1.
[[nodiscard]] FatalHandler exitingFatalHandler(std::shared_ptr<log::Sink> logSink);

// Stops `loop` on the first SIGTERM or SIGINT. Blocks both signals in the calling thread
// (and so in every thread started after it), so call it before any other thread exists.
// Destroying it ends its thread.
class TerminationSignals {
  public:
    explicit TerminationSignals(dispatch::RunLoop& loop);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    std::thread waiter_;
};

}  // namespace corvane
