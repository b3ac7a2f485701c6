#include "platform/cmio/outputs/pipewire/negotiation.h"

#include <libyuv/convert_from_argb.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

#include "platform/image/kernels.h"
#include "platform/image/yuy2.h"

namespace corvane::cmio::outputs {
namespace {

std::uint32_t chromaStrideOf(std::uint32_t lumaStride) {
    return (lumaStride + 1) / 2;
}

spa_video_format spaFormat(NodeFormat format) {
    switch (format) {
        case NodeFormat::bgrx:
            return SPA_VIDEO_FORMAT_BGRx;
        case NodeFormat::yuy2:
            return SPA_VIDEO_FORMAT_YUY2;
        case NodeFormat::i420:
            return SPA_VIDEO_FORMAT_I420;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

const spa_pod* offer(spa_pod_builder& b, NodeFormat format, const NodeGeometry& g) {
    spa_video_info_raw info{};
    info.format = spaFormat(format);
    info.size =
        spa_rectangle{static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height)};
    info.framerate = spa_fraction{static_cast<std::uint32_t>(g.framesPerSecond), 1};
    return spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

}  // namespace

std::vector<const spa_pod*> buildOfferedFormats(spa_pod_builder& builder,
                                                const NodeGeometry& geometry) {
    // I420 last: a consumer that takes the first format it knows keeps YUY2 (Firefox), one
    // that looks for I420 (Chromium, whose capture works in it) finds it.
    return {offer(builder, NodeFormat::bgrx, geometry), offer(builder, NodeFormat::yuy2, geometry),
            offer(builder, NodeFormat::i420, geometry)};
}

std::optional<NodeFormat> acceptedFormat(const spa_pod* format, const NodeGeometry& geometry) {
    if (format == nullptr) {
        return std::nullopt;
    }
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0 ||
        info.size.width != static_cast<std::uint32_t>(geometry.width) ||
        info.size.height != static_cast<std::uint32_t>(geometry.height)) {
        return std::nullopt;
    }
    // A consumer that leaves the rate out takes ours; one that asks for another does not.
    // In 64 bits: a 32-bit product wraps, and a rate such as 14/143165577 would pass as 30.
    if (info.framerate.denom != 0 && info.framerate.num != 0 &&
        std::uint64_t{info.framerate.num} !=
            static_cast<std::uint64_t>(geometry.framesPerSecond) * info.framerate.denom) {
        return std::nullopt;
    }
    // SPA stores the consumer's format id in an enum field, which then holds whatever number
    // was sent, named by the enum or not: it is read as that number.
    std::uint32_t formatId = 0;
    static_assert(sizeof info.format == sizeof formatId);
    std::memcpy(&formatId, &info.format, sizeof formatId);
    for (NodeFormat f : {NodeFormat::bgrx, NodeFormat::yuy2, NodeFormat::i420}) {
        if (formatId == static_cast<std::uint32_t>(spaFormat(f))) {
            return f;
        }
    }
    return std::nullopt;
}

std::vector<const spa_pod*> buildBufferParams(spa_pod_builder& builder, NodeFormat format,
                                              const NodeGeometry& geometry) {
    const auto stride = static_cast<int>(strideOf(format, geometry.width));
    std::vector<const spa_pod*> params;
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(
            frameSizeOf(format, static_cast<std::uint32_t>(stride), geometry.height))),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))));
    return params;
}

std::uint32_t strideOf(NodeFormat format, int width) {
    // YUY2 packs pixel pairs: an odd width still ends in a whole pair.
    if (format == NodeFormat::i420) {
        return static_cast<std::uint32_t>(width);  // the luma plane's
    }
    return format == NodeFormat::bgrx ? static_cast<std::uint32_t>(width) * 4u
                                      : static_cast<std::uint32_t>((width + 1) / 2) * 4u;
}

std::size_t frameSizeOf(NodeFormat format, std::uint32_t stride, int height) {
    const std::size_t rows = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (format != NodeFormat::i420) {
        return rows;
    }
    // The U and V planes follow the luma plane, each of half its stride and half its rows
    // (rounded up), as one block: what consumers of one-block I420 (libwebrtc's capture,
    // GStreamer's default layout) read.
    return rows + 2 * static_cast<std::size_t>(chromaStrideOf(stride)) *
                      static_cast<std::size_t>((height + 1) / 2);
}

bool writeFrame(media::PixelBuffer& frame, NodeFormat format, std::uint8_t* destination,
                std::uint32_t stride, std::size_t capacity) {
    const int w = frame.width();
    const int h = frame.height();
    if (destination == nullptr || stride < strideOf(format, w) ||
        capacity < frameSizeOf(format, stride, h)) {
        return false;
    }
    media::ScopedPixelLock lock(frame, media::LockFlags::readOnly);
    const std::uint8_t* const source = lock.base();
    if (source == nullptr) {
        return false;
    }
    const std::size_t sourceStride = frame.bytesPerRow();
    if (format == NodeFormat::i420) {
        // BGRA in memory is libyuv's "ARGB" (little-endian word order).
        const std::uint32_t chromaStride = chromaStrideOf(stride);
        std::uint8_t* const u = destination + static_cast<std::size_t>(stride) * h;
        std::uint8_t* const v = u + static_cast<std::size_t>(chromaStride) * ((h + 1) / 2);
        return libyuv::ARGBToI420(source, static_cast<int>(sourceStride), destination,
                                  static_cast<int>(stride), u, static_cast<int>(chromaStride), v,
                                  static_cast<int>(chromaStride), w, h) == 0;
    }
    // Streaming stores: the buffer goes to the consumer's process, and filling the cache
    // with it would only push out what this thread reads next. BGRA's alpha is opaque, so
    // its bytes are BGRx's as they are.
    const image::Yuy2Row yuy2 =
        format == NodeFormat::yuy2 ? image::yuy2RowFor(image::bestIsa()) : nullptr;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* from = source + static_cast<std::size_t>(y) * sourceStride;
        std::uint8_t* to = destination + static_cast<std::size_t>(y) * stride;
        if (yuy2 != nullptr) {
            yuy2(from, w, to);
        } else {
            image::streamRow(from, w, to);
        }
    }
    image::storeFence();
    return true;
}

}  // namespace corvane::cmio::outputs
