#pragma once
// The virtual camera as the extension publishes it: the contract shared with the host and
// the viewers (platform/cmio/contract.h) under the extension's names, and what only the
// extension knows.
// Thread: constants only.

#include <cstdint>
#include <string_view>

#include "platform/cmio/contract.h"

namespace corvane {

inline constexpr std::string_view kDeviceName = cmio::kVirtualCameraName;
inline constexpr std::string_view kDeviceModel = cmio::kVirtualCameraModel;
inline constexpr std::string_view kManufacturer = "Corvane";
// The same on every start, so that applications remember the camera across restarts.
inline constexpr std::string_view kLegacyDeviceID = "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD001";
using cmio::kOutputStreamName;
using cmio::kSinkStreamName;

inline constexpr std::int32_t kFrameWidth = cmio::kVirtualCameraWidth;
inline constexpr std::int32_t kFrameHeight = cmio::kVirtualCameraHeight;
inline constexpr std::uint32_t kFramePixelFormat = cmio::kVirtualCameraPixelFormat;
inline constexpr media::MediaTime kFrameDuration = cmio::kVirtualCameraFrameDuration;

// What the sink stream answers about its buffer queue.
inline constexpr std::uint32_t kSinkBufferQueueSize = 3;
inline constexpr std::uint32_t kSinkBuffersRequiredForStartup = 1;

}  // namespace corvane
