#pragma once
// The output stream as the daemon's own outputs see it (the v4l2loopback writer, the
// PipeWire node): an output holds a watch while it wants frames. While a watch is held the
// output stream counts one more watcher, exactly as a viewer that started the stream does,
// so the idle picture runs while the host is not feeding; every frame the stream sends
// reaches the watch's handler unchanged (the same buffer, never copied).
// Thread: watch() and the watch's destructor on any thread; the handler is called on a
// thread of the camera system and must return quickly (keep the newest frame, drop, never
// queue). Once the destructor has returned, the handler is never called again.

#include <functional>
#include <memory>

#include "platform/cmio/client.h"

namespace corvane::cmio::outputs {

class OutputStreamTap {
  public:
    class Watch {
      public:
        virtual ~Watch() = default;
    };

    virtual ~OutputStreamTap() = default;
    // Null when the output stream cannot be watched (the device or its stream is missing,
    // or the stream refused to start); the reason is the tap's to log.
    [[nodiscard]] virtual std::unique_ptr<Watch> watch(FrameHandler handler) = 0;
};

}  // namespace corvane::cmio::outputs
