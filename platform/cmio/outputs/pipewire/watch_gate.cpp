#include "platform/cmio/outputs/pipewire/watch_gate.h"

#include <utility>

namespace corvane::cmio::outputs {

WatchGate::WatchGate(std::shared_ptr<OutputStreamTap> tap, FrameHandler handler, log::Logger log)
    : tap_(std::move(tap)), handler_(std::move(handler)), log_(std::move(log)) {}

WatchGate::~WatchGate() = default;

void WatchGate::setStreaming(bool streaming) {
    if (streaming == streaming_) {
        return;
    }
    streaming_ = streaming;
    if (!streaming) {
        watch_.reset();
        return;
    }
    watch_ = tap_->watch(handler_);
    if (watch_) {
        reported_ = false;
    } else if (!reported_) {
        reported_ = true;
        log_.error(
            "PipeWire node: the output stream cannot be watched; the consumer gets no "
            "frames");
    }
}

}  // namespace corvane::cmio::outputs
