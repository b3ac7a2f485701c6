#pragma once
// Holds a watch of the output stream exactly while a PipeWire consumer streams from the
// node: so the idle picture runs for it while the host is not feeding, and with no consumer
// the node costs nothing per frame. A watch the tap refuses is reported once, until a watch
// succeeds again; the next change to streaming tries again.
// Thread: one thread (the node's loop); the handler runs where the tap calls it.

#include <memory>

#include "platform/cmio/outputs/output_tap.h"
#include "platform/log/logger.h"

namespace corvane::cmio::outputs {

class WatchGate {
  public:
    WatchGate(std::shared_ptr<OutputStreamTap> tap, FrameHandler handler, log::Logger log);
    ~WatchGate();
    WatchGate(const WatchGate&) = delete;
    WatchGate& operator=(const WatchGate&) = delete;

    // The consumer's state changed: a watch is taken when streaming starts, dropped when it
    // ends. Repeating the current state changes nothing.
    void setStreaming(bool streaming);
    [[nodiscard]] bool watching() const { return watch_ != nullptr; }

  private:
    const std::shared_ptr<OutputStreamTap> tap_;
    const FrameHandler handler_;
    const log::Logger log_;
    std::unique_ptr<OutputStreamTap::Watch> watch_;
    bool streaming_ = false;
    bool reported_ = false;
};

}  // namespace corvane::cmio::outputs
