#pragma once
// The virtual camera as a PipeWire camera node "corvane" ("Corvane", Video/Source, role
// Camera), so that applications that list PipeWire cameras (browsers through the camera
// portal, OBS, GStreamer) find it without a kernel module. It offers 1920 × 1080 at 30 fps
// in BGRx, YUY2 and I420; while a consumer streams it watches the output stream through the
// tap and puts each frame, copied (BGRx) or converted (YUY2, I420) once, into a memfd buffer
// of its own, stamped with the frame's presentation time. With no consumer it holds no watch.
// Lifecycle: the node appears whenever the user's PipeWire server is reachable and comes
// back by itself when the server restarts or starts later (the runtime folder is watched for
// the server's socket, with a backed-off retry besides); a failure is logged once per
// episode and never reaches the daemon's other outputs. Destroying the node removes it.
// Thread: start and the destructor on one thread; the node's own work runs on its PipeWire
// loop thread ("pipewireNode").

#include <cstddef>
#include <memory>
#include <string>

#include "platform/cmio/outputs/output_tap.h"
#include "platform/cmio/outputs/pipewire/negotiation.h"
#include "platform/log/logger.h"

namespace corvane::cmio::outputs {

struct PipeWireNodeOptions {
    NodeGeometry geometry;
    std::string nodeName = "corvane";
    std::string description = std::string(kVirtualCameraName);
    // The folder and name of the server's socket; empty: as libpipewire finds them
    // ($PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR, and $PIPEWIRE_REMOTE or "pipewire-0").
    std::string runtimeFolder;
    std::string socketName;
};

class PipeWireNode {
  public:
    // Null only when libpipewire cannot make its loop (one error line); a missing server is
    // not a failure: the node waits for it.
    [[nodiscard]] static std::unique_ptr<PipeWireNode> start(std::shared_ptr<OutputStreamTap> tap,
                                                             log::Logger log,
                                                             PipeWireNodeOptions options = {});
    ~PipeWireNode();
    PipeWireNode(const PipeWireNode&) = delete;
    PipeWireNode& operator=(const PipeWireNode&) = delete;

    // Frames put into PipeWire buffers so far.
    [[nodiscard]] std::size_t framesWritten() const;

    struct State;
    explicit PipeWireNode(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

}  // namespace corvane::cmio::outputs
