#pragma once
// What the extension is given besides the camera system: queues, the host clock, the log,
// the idle buffers' pool and the way the process stops when the device cannot be built.
// Built once by the entry point (or a test) and read during construction.
// Thread: main thread (construction only); the collaborators themselves are thread-safe.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/log/logger.h"
#include "platform/media/pixel_buffer_pool.h"

namespace corvane {

// Makes the pool of idle buffers; may give none (the extension then never streams).
using PoolFactory =
    std::function<std::shared_ptr<media::PixelBufferPool>(const media::PixelBufferAttributes&)>;

// Stops the process with `message`. The executable prints it, logs it and exits non-zero;
// tests record it. When it returns, the construction under way gives up and yields nothing.
using FatalHandler = std::function<void(const std::string& message)>;

struct ExtensionContext {
    dispatch::QueueFactory& queues;
    const dispatch::Clock& clock;
    std::shared_ptr<log::Sink> logSink;
    FatalHandler fatal;
    PoolFactory makePool = [](const media::PixelBufferAttributes& attributes) {
        return media::PixelBufferPool::create(attributes);
    };
};

// The extension's log: subsystem kAppBundleIdentifier + ".CameraExtension", category
// "Extension".
[[nodiscard]] log::Logger extensionLogger(std::shared_ptr<log::Sink> sink);

}  // namespace corvane
