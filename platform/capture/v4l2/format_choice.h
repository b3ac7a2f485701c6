#pragma once
// The frame format a session asks a camera for under the "high" preset: the largest frame
// up to 1920 × 1080 that the camera delivers at 30 frames per second or more, in one of the
// formats we convert (NV12, YUYV, MJPEG). Pure functions, apart from enumerateModes.
// Thread: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/capture/v4l2/v4l2_io.h"

namespace corvane::capture::v4l2 {

struct FrameInterval {
    std::uint32_t numerator = 1;  // seconds per frame = numerator / denominator
    std::uint32_t denominator = 30;
    [[nodiscard]] bool atLeast30Fps() const {
        return denominator != 0 && std::uint64_t{numerator} * 30 <= denominator;
    }
    friend bool operator==(const FrameInterval&, const FrameInterval&) = default;
};

// One format and frame size with the intervals the camera offers for it.
struct FrameMode {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<FrameInterval> intervals;
    friend bool operator==(const FrameMode&, const FrameMode&) = default;
};

struct ChosenFormat {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FrameInterval interval;
    friend bool operator==(const ChosenFormat&, const ChosenFormat&) = default;
};

inline constexpr std::uint32_t kMaxWidth = 1920;
inline constexpr std::uint32_t kMaxHeight = 1080;

[[nodiscard]] bool isConvertible(std::uint32_t fourcc);

// The largest convertible mode within 1920 × 1080 with an interval of 1/30 s or shorter
// (ties: NV12, then YUYV, then MJPEG, as they are cheaper to convert), at the slowest such
// interval. When no mode reaches 30 fps: the fastest mode, then the largest.
[[nodiscard]] std::optional<ChosenFormat> chooseHighFormat(std::span<const FrameMode> modes);

// Every convertible format, size and interval the node offers (VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS).
[[nodiscard]] std::vector<FrameMode> enumerateModes(V4l2Io& io, int fd);

}  // namespace corvane::capture::v4l2
