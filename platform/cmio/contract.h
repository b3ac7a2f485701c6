#pragma once
// The virtual camera's contract, the one place that spells it: what the host application
// looks for and feeds, what the extension daemon publishes, and what viewers find. The
// host's frames must have exactly this size and format; the extension answers this rate.
// Thread: constants only.

#include <cstdint>
#include <string_view>

#include "platform/base/bundle_identifier.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace corvane::cmio {

// The device, as every application lists it, and its model (the host's camera list leaves
// a device out by both).
using corvane::kVirtualCameraName;
inline constexpr std::string_view kVirtualCameraModel = "Corvane Camera Extension";
// Its two streams: the output any application watches, the sink the host feeds.
inline constexpr std::string_view kOutputStreamName = "Corvane.Video";
inline constexpr std::string_view kSinkStreamName = "Corvane.Video.Sink";

inline constexpr std::int32_t kVirtualCameraWidth = 1920;
inline constexpr std::int32_t kVirtualCameraHeight = 1080;
inline constexpr std::uint32_t kVirtualCameraPixelFormat = media::kPixelFormat32BGRA;
inline constexpr std::int32_t kVirtualCameraFramesPerSecond = 30;
inline constexpr media::MediaTime kVirtualCameraFrameDuration =
    media::MediaTime::make(1, kVirtualCameraFramesPerSecond);

}  // namespace corvane::cmio
