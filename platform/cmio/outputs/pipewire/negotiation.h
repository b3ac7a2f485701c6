#pragma once
// What the PipeWire node offers and accepts, and how a frame of the output stream becomes the
// contents of one PipeWire buffer: BGRx (the frames' own bytes, one copy), YUY2 (one pass of
// image::yuy2RowFor) or I420 (libyuv's one pass), at the camera's size and rate.
// Thread: any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cmio/contract.h"
#include "platform/media/pixel_buffer.h"

struct spa_pod;
struct spa_pod_builder;

namespace corvane::cmio::outputs {

enum class NodeFormat { bgrx, yuy2, i420 };

struct NodeGeometry {
    int width = kVirtualCameraWidth;
    int height = kVirtualCameraHeight;
    int framesPerSecond = kVirtualCameraFramesPerSecond;
};

// The EnumFormat params, built into `builder`, in order of preference: BGRx, YUY2, I420.
[[nodiscard]] std::vector<const spa_pod*> buildOfferedFormats(spa_pod_builder& builder,
                                                              const NodeGeometry& geometry);
// The format a consumer settled on, when it is one of the offered ones; nullopt otherwise.
[[nodiscard]] std::optional<NodeFormat> acceptedFormat(const spa_pod* format,
                                                       const NodeGeometry& geometry);
// The Buffers and Meta params for a settled format: memfd buffers of one plane, each with a
// header (the presentation time).
[[nodiscard]] std::vector<const spa_pod*> buildBufferParams(spa_pod_builder& builder,
                                                            NodeFormat format,
                                                            const NodeGeometry& geometry);

[[nodiscard]] std::uint32_t strideOf(NodeFormat format, int width);
// Bytes of one frame of `height` rows `stride` bytes apart (for I420, the luma plane's rows,
// then its chroma planes).
[[nodiscard]] std::size_t frameSizeOf(NodeFormat format, std::uint32_t stride, int height);

// Writes `frame` (BGRA) into `destination` as `format` rows of `stride` bytes: a plain copy
// for BGRx, one conversion for YUY2 and I420. False, with nothing written, when the frame cannot be
// read or the destination is too small for it.
bool writeFrame(media::PixelBuffer& frame, NodeFormat format, std::uint8_t* destination,
                std::uint32_t stride, std::size_t capacity);

}  // namespace corvane::cmio::outputs
