// Fuzzes what the PipeWire node makes of the format a consumer settles on (its stream's
// Format param), and what follows from an accepted one: the buffers the node asks for and a
// frame written into one. The first input byte chooses the node's geometry (the camera's,
// or a small one from the input) and whether the rest is a pod as it arrives (its bytes,
// whose outer size the protocol has checked) or the fields of one, built here with the
// choices, odd types and odd values a consumer may send. The frame that follows is small,
// of the input's size and bytes.
// Invariants: nothing crashes or reads outside the pod; an accepted format is the node's
// size in BGRx, YUY2 or I420 at its rate (or with none); its buffers hold one frame of its
// stride; the frame written is the frame's own bytes (BGRx), the YUY2 kernel's or libyuv's
// I420, and a buffer one byte short or of too short a stride is refused.
#include <libyuv/convert_from_argb.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/cmio/outputs/pipewire/negotiation.h"
#include "platform/image/yuy2.h"

namespace {

using namespace corvane;
using cmio::outputs::NodeFormat;
using cmio::outputs::NodeGeometry;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

constexpr std::uint32_t kKeys[] = {
    SPA_FORMAT_mediaType,      SPA_FORMAT_mediaSubtype,    SPA_FORMAT_VIDEO_format,
    SPA_FORMAT_VIDEO_size,     SPA_FORMAT_VIDEO_framerate, SPA_FORMAT_VIDEO_maxFramerate,
    SPA_FORMAT_VIDEO_modifier, SPA_FORMAT_VIDEO_views,     SPA_FORMAT_VIDEO_colorRange,
};
constexpr std::uint32_t kIds[] = {
    SPA_MEDIA_TYPE_video,   SPA_MEDIA_TYPE_audio,  SPA_MEDIA_SUBTYPE_raw,
    SPA_MEDIA_SUBTYPE_mjpg, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_YUY2,
    SPA_VIDEO_FORMAT_RGBx,  SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_UNKNOWN,
};

std::uint32_t pick(fuzz::FuzzInput& in, std::span<const std::uint32_t> known) {
    const std::size_t c = in.choice(known.size() + 1);
    return c < known.size() ? known[c] : in.u32();
}

// Sizes and rates near the node's, and anything else.
std::uint32_t dimension(fuzz::FuzzInput& in, std::uint32_t near) {
    switch (in.choice(4)) {
        case 0:
            return near;
        case 1:
            return near + in.byte() - 128;
        case 2:
            return in.byte();
        default:
            return in.u32();
    }
}

void value(spa_pod_builder& b, fuzz::FuzzInput& in, std::uint32_t kind, const NodeGeometry& g) {
    switch (kind) {
        case 0:
            spa_pod_builder_id(&b, pick(in, kIds));
            break;
        case 1:
            spa_pod_builder_int(&b, static_cast<std::int32_t>(in.u32()));
            break;
        case 2: {
            const std::uint32_t w = dimension(in, static_cast<std::uint32_t>(g.width));
            const std::uint32_t h = dimension(in, static_cast<std::uint32_t>(g.height));
            spa_pod_builder_rectangle(&b, w, h);
            break;
        }
        case 3: {
            const std::uint32_t num = dimension(in, static_cast<std::uint32_t>(g.framesPerSecond));
            const std::uint32_t denom = dimension(in, 1);
            spa_pod_builder_fraction(&b, num, denom);
            break;
        }
        case 4:
            spa_pod_builder_bool(&b, in.flag());
            break;
        case 5:
            spa_pod_builder_long(&b, static_cast<std::int64_t>(in.u32()) << 16);
            break;
        case 6: {
            const std::string s = in.shortString();
            spa_pod_builder_string_len(&b, s.data(), static_cast<std::uint32_t>(s.size()));
            break;
        }
        default: {
            const auto bytes = in.bytes(in.byte());
            spa_pod_builder_bytes(&b, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            break;
        }
    }
}

// A Format object of the input's properties: values plain or in choices of any kind.
const spa_pod* buildFormat(spa_pod_builder& b, fuzz::FuzzInput& in, const NodeGeometry& g) {
    spa_pod_frame object{};
    const std::uint32_t type = in.flag() ? std::uint32_t{SPA_TYPE_OBJECT_Format} : in.u32();
    const std::uint32_t id = in.flag() ? std::uint32_t{SPA_PARAM_Format} : in.u32();
    spa_pod_builder_push_object(&b, &object, type, id);
    const std::size_t props = in.choice(10);
    for (std::size_t p = 0; p < props && !in.empty(); ++p) {
        const std::uint32_t key = pick(in, kKeys);
        const std::uint32_t flags = in.flag() ? 0 : in.u32();
        spa_pod_builder_prop(&b, key, flags);
        const std::uint32_t kind = static_cast<std::uint32_t>(in.choice(8));
        if (in.flag()) {
            spa_pod_frame choice{};
            spa_pod_builder_push_choice(&b, &choice, static_cast<std::uint32_t>(in.choice(6)), 0);
            const std::size_t values = in.choice(5);
            for (std::size_t v = 0; v < values; ++v) {
                value(b, in, in.flag() ? kind : static_cast<std::uint32_t>(in.choice(8)), g);
            }
            spa_pod_builder_pop(&b, &choice);
        } else {
            value(b, in, kind, g);
        }
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// The pod's bytes as the protocol hands them on: aligned, and no larger than they say.
const spa_pod* rawFormat(std::vector<std::uint64_t>& storage, std::span<const std::uint8_t> bytes) {
    storage.assign(bytes.size() / sizeof(std::uint64_t) + 1, 0);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    const auto* pod = reinterpret_cast<const spa_pod*>(storage.data());
    if (bytes.size() < sizeof(spa_pod) || SPA_POD_SIZE(pod) > bytes.size()) {
        return nullptr;
    }
    return pod;
}

void checkBuffers(NodeFormat format, const NodeGeometry& g) {
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const auto params = cmio::outputs::buildBufferParams(b, format, g);
    check(params.size() == 2 && params[0] != nullptr);
    std::int32_t size = 0;
    std::int32_t stride = 0;
    check(spa_pod_parse_object(params[0], SPA_TYPE_OBJECT_ParamBuffers, nullptr,
                               SPA_PARAM_BUFFERS_size, SPA_POD_Int(&size), SPA_PARAM_BUFFERS_stride,
                               SPA_POD_Int(&stride)) >= 0);
    check(static_cast<std::uint32_t>(stride) == cmio::outputs::strideOf(format, g.width));
    check(static_cast<std::size_t>(size) ==
          cmio::outputs::frameSizeOf(format, static_cast<std::uint32_t>(stride), g.height));
    check(std::int64_t{size} >= std::int64_t{stride} * g.height);
}

void checkFrame(NodeFormat format, fuzz::FuzzInput& in) {
    const int w = 1 + static_cast<int>(in.choice(40));
    const int h = 1 + static_cast<int>(in.choice(24));
    auto frame = media::PixelBuffer::create(w, h);
    check(frame != nullptr);
    {
        media::ScopedPixelLock lock(*frame, media::LockFlags::readWrite);
        check(lock.base() != nullptr);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = lock.base() + static_cast<std::size_t>(y) * frame->bytesPerRow();
            const auto bytes = in.bytes(static_cast<std::size_t>(w) * 4);
            std::memcpy(row, bytes.data(), bytes.size());
            for (int x = 0; x < w; ++x) {
                row[x * 4 + 3] = 255;  // camera frames are opaque
            }
        }
    }
    const std::uint32_t tight = cmio::outputs::strideOf(format, w);
    const std::uint32_t stride = tight + 4 * static_cast<std::uint32_t>(in.choice(3));
    const std::size_t capacity = cmio::outputs::frameSizeOf(format, stride, h);
    std::vector<std::uint8_t> out(capacity);
    check(cmio::outputs::writeFrame(*frame, format, out.data(), stride, capacity));
    std::vector<std::uint8_t> refused(capacity);
    check(!cmio::outputs::writeFrame(*frame, format, refused.data(), stride, capacity - 1));
    if (tight >= 4) {
        check(!cmio::outputs::writeFrame(*frame, format, refused.data(), tight - 4, capacity));
    }

    media::ScopedPixelLock lock(*frame, media::LockFlags::readOnly);
    std::vector<std::uint8_t> want(capacity);
    if (format == NodeFormat::i420) {
        // libyuv's, in one block: luma rows `stride` apart, then U and V of half that.
        const std::uint32_t chromaStride = (stride + 1) / 2;
        const std::size_t chromaRows = static_cast<std::size_t>((h + 1) / 2);
        std::uint8_t* const u = want.data() + static_cast<std::size_t>(stride) * h;
        check(libyuv::ARGBToI420(lock.base(), static_cast<int>(frame->bytesPerRow()), want.data(),
                                 static_cast<int>(stride), u, static_cast<int>(chromaStride),
                                 u + chromaStride * chromaRows, static_cast<int>(chromaStride), w,
                                 h) == 0);
        for (std::size_t row = 0; row < static_cast<std::size_t>(h) + 2 * chromaRows; ++row) {
            const bool luma = row < static_cast<std::size_t>(h);
            const std::size_t at =
                luma ? row * stride
                     : static_cast<std::size_t>(stride) * h + (row - h) * chromaStride;
            const std::size_t bytes = luma ? tight : static_cast<std::size_t>((w + 1) / 2);
            check(std::memcmp(out.data() + at, want.data() + at, bytes) == 0);
        }
        return;
    }
    if (format == NodeFormat::bgrx) {
        for (int y = 0; y < h; ++y) {
            std::memcpy(want.data() + static_cast<std::size_t>(y) * stride,
                        lock.base() + static_cast<std::size_t>(y) * frame->bytesPerRow(),
                        static_cast<std::size_t>(w) * 4);
        }
    } else {
        // The kernel's scalar definition, row by row, whichever kernel set wrote `out`.
        for (int y = 0; y < h; ++y) {
            image::yuy2RowFor(image::Isa::scalar)(
                lock.base() + static_cast<std::size_t>(y) * frame->bytesPerRow(), w,
                want.data() + static_cast<std::size_t>(y) * stride);
        }
    }
    for (int y = 0; y < h; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * stride;
        check(std::memcmp(out.data() + at, want.data() + at, tight) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t mode = in.byte();
    NodeGeometry geometry;
    if (mode & 2) {
        geometry.width = 1 + static_cast<int>(in.choice(64));
        geometry.height = 1 + static_cast<int>(in.choice(64));
        geometry.framesPerSecond = 1 + static_cast<int>(in.choice(120));
    }

    // What the node offers it accepts, as offered.
    std::uint8_t offers[2048];
    spa_pod_builder ob{};
    spa_pod_builder_init(&ob, offers, sizeof offers);
    const auto offered = cmio::outputs::buildOfferedFormats(ob, geometry);
    check(offered.size() == 3);
    check(cmio::outputs::acceptedFormat(offered[0], geometry) == NodeFormat::bgrx);
    check(cmio::outputs::acceptedFormat(offered[1], geometry) == NodeFormat::yuy2);
    check(cmio::outputs::acceptedFormat(offered[2], geometry) == NodeFormat::i420);

    std::uint8_t built[4096];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, built, sizeof built);
    std::vector<std::uint64_t> raw;
    const spa_pod* format =
        (mode & 1) ? rawFormat(raw, in.bytes(in.u16())) : buildFormat(b, in, geometry);
    const auto accepted = cmio::outputs::acceptedFormat(format, geometry);
    if (!accepted) {
        return 0;
    }
    spa_video_info_raw info{};
    check(spa_format_video_raw_parse(format, &info) >= 0);
    check(info.size.width == static_cast<std::uint32_t>(geometry.width) &&
          info.size.height == static_cast<std::uint32_t>(geometry.height));
    check(info.format == (*accepted == NodeFormat::bgrx   ? SPA_VIDEO_FORMAT_BGRx
                          : *accepted == NodeFormat::yuy2 ? SPA_VIDEO_FORMAT_YUY2
                                                          : SPA_VIDEO_FORMAT_I420));
    check(info.framerate.num == 0 || info.framerate.denom == 0 ||
          std::uint64_t{info.framerate.num} ==
              std::uint64_t{info.framerate.denom} *
                  static_cast<std::uint64_t>(geometry.framesPerSecond));
    checkBuffers(*accepted, geometry);
    checkFrame(*accepted, in);
    return 0;
}
