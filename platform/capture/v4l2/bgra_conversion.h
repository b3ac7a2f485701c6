#pragma once
// Conversion of the camera formats we accept (MJPEG, YUYV, NV12) to 32-bit BGRA in memory:
// YUYV and NV12 (BT.601 video range) with libyuv, whose "ARGB" is B, G, R, A in memory;
// MJPEG (full range) with libjpeg-turbo.
// Thread: any thread.

#include <cstddef>
#include <cstdint>

namespace corvane::capture::v4l2 {

struct SourceFrame {
    std::uint32_t fourcc = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes used in the driver buffer
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;  // of the first plane (ignored for MJPEG)
};

// False when the frame is too small for its geometry, corrupt, or in another format.
[[nodiscard]] bool convertToBgra(const SourceFrame& frame, std::uint8_t* destination,
                                 int destinationBytesPerRow);

}  // namespace corvane::capture::v4l2
