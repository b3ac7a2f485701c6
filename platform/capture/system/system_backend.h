#pragma once
// The capture backend a program runs with: the machine's V4L2 cameras, with the synthetic
// test-pattern camera offered while there is none; or only one of the two when asked.
// Lifecycle: made once at start-up; the program keeps the backend for its run.
// Thread: call once at start-up; the backend is then usable from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/capture/capture.h"
#include "platform/dispatch/queue.h"

namespace corvane::capture {

enum class CameraSource {
    automatic,  // V4L2 cameras; the synthetic camera while none is connected
    v4l2,       // V4L2 cameras only
    synthetic,  // the synthetic camera only
};

// "auto", "v4l2" or "synthetic"; nothing for other text.
[[nodiscard]] std::optional<CameraSource> parseCameraSource(std::string_view text);

// `queues` makes the synthetic camera's frame queue; `stillSynthetic` makes it show one
// unchanging frame; `notACamera` picks out the machine's devices that are no camera (the
// virtual camera's own), which never hide the synthetic camera.
[[nodiscard]] std::shared_ptr<Backend> makeCaptureBackend(
    dispatch::QueueFactory& queues, CameraSource source = CameraSource::automatic,
    bool stillSynthetic = false, std::function<bool(const Device&)> notACamera = {});

}  // namespace corvane::capture
