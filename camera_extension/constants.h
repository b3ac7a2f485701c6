#pragma once
// The virtual camera as other applications see it, and the video format both deliverables
// agree on.

#include <cstdint>
#include <string_view>

#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace corvane {

inline constexpr std::string_view kDeviceName = "Corvane";
inline constexpr std::string_view kDeviceModel = "Corvane Camera Extension";
inline constexpr std::string_view kManufacturer = "Corvane";
// The same on every start, so that applications remember the camera across restarts.
inline constexpr std::string_view kLegacyDeviceID = "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD001";
inline constexpr std::string_view kOutputStreamName = "Corvane.Video";
inline constexpr std::string_view kSinkStreamName = "Corvane.Video.Sink";

inline constexpr std::int32_t kFrameWidth = 1920;
inline constexpr std::int32_t kFrameHeight = 1080;
inline constexpr std::uint32_t kFramePixelFormat = media::kPixelFormat32BGRA;
inline constexpr media::MediaTime kFrameDuration = media::MediaTime::make(1, 30);

// What the sink stream answers about its buffer queue.
inline constexpr std::uint32_t kSinkBufferQueueSize = 3;
inline constexpr std::uint32_t kSinkBuffersRequiredForStartup = 1;

}  // namespace corvane
