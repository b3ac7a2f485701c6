#include "platform/capture/system/system_backend.h"

#include "platform/capture/fallback_backend.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/capture/v4l2/v4l2_backend.h"

namespace corvane::capture {

std::optional<CameraSource> parseCameraSource(std::string_view text) {
    if (text == "auto") {
        return CameraSource::automatic;
    }
    if (text == "v4l2") {
        return CameraSource::v4l2;
    }
    if (text == "synthetic") {
        return CameraSource::synthetic;
    }
    return std::nullopt;
}

std::shared_ptr<Backend> makeCaptureBackend(dispatch::QueueFactory& queues, CameraSource source,
                                            bool stillSynthetic,
                                            std::function<bool(const Device&)> notACamera) {
    SyntheticDeviceSpec synthetic = defaultSyntheticDevice();
    synthetic.still = stillSynthetic;
    switch (source) {
        case CameraSource::v4l2:
            return v4l2::V4l2Backend::create(v4l2::makeSystemV4l2Io());
        case CameraSource::synthetic:
            return SyntheticBackend::create(queues, {synthetic});
        case CameraSource::automatic:
            break;
    }
    return std::make_shared<FallbackBackend>(v4l2::V4l2Backend::create(v4l2::makeSystemV4l2Io()),
                                             SyntheticBackend::create(queues, {synthetic}),
                                             std::move(notACamera));
}

}  // namespace corvane::capture
