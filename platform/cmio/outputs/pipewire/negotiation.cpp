#include "platform/cmio/outputs/pipewire/negotiation.h"

#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

#include "platform/image/kernels.h"
#include "platform/image/yuy2.h"

namespace corvane::cmio::outputs {
namespace {

spa_video_format spaFormat(NodeFormat format) {
    return format == NodeFormat::bgrx ? SPA_VIDEO_FORMAT_BGRx : SPA_VIDEO_FORMAT_YUY2;
}

const spa_pod* offer(spa_pod_builder& b, NodeFormat format, const NodeGeometry& g) {
    spa_video_info_raw info{};
    info.format = spaFormat(format);
    info.size = spa_rectangle{static_cast<std::uint32_t>(g.width),
                              static_cast<std::uint32_t>(g.height)};
    info.framerate = spa_fraction{static_cast<std::uint32_t>(g.framesPerSecond), 1};
    return spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

}  // namespace

std::vector<const spa_pod*> buildOfferedFormats(spa_pod_builder& builder,
                                                const NodeGeometry& geometry) {
    return {offer(builder, NodeFormat::bgrx, geometry), offer(builder, NodeFormat::yuy2, geometry)};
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
    for (NodeFormat f : {NodeFormat::bgrx, NodeFormat::yuy2}) {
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
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * geometry.height),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))));
    return params;
}

std::uint32_t strideOf(NodeFormat format, int width) {
    // YUY2 packs pixel pairs: an odd width still ends in a whole pair.
    return format == NodeFormat::bgrx ? static_cast<std::uint32_t>(width) * 4u
                                      : static_cast<std::uint32_t>((width + 1) / 2) * 4u;
}

bool writeFrame(media::PixelBuffer& frame, NodeFormat format, std::uint8_t* destination,
                std::uint32_t stride, std::size_t capacity) {
    const int w = frame.width();
    const int h = frame.height();
    if (destination == nullptr || stride < strideOf(format, w) ||
        capacity < static_cast<std::size_t>(stride) * static_cast<std::size_t>(h)) {
        return false;
    }
    media::ScopedPixelLock lock(frame, media::LockFlags::readOnly);
    const std::uint8_t* const source = lock.base();
    if (source == nullptr) {
        return false;
    }
    const std::size_t sourceStride = frame.bytesPerRow();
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
