#include "platform/capture/v4l2/bgra_conversion.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>
//
#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>

#include <csetjmp>

namespace corvane::capture::v4l2 {
namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpegQuiet(j_common_ptr, int) {}

// JPEG's YCbCr is full range, so the frame is decoded by libjpeg-turbo straight into BGRA
// (libyuv's MJPEG path would treat it as video range and stretch every colour). Only
// trivially destructible objects live here, since a decoding error longjmps back.
bool decodeJpeg(const SourceFrame& f, std::uint8_t* dst, int dstStride) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    error.manager.emit_message = jpegQuiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, f.data, static_cast<unsigned long>(f.size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        info.image_width != static_cast<JDIMENSION>(f.width) ||
        info.image_height != static_cast<JDIMENSION>(f.height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGRA;
    // Merged upsampling and colour conversion: one SIMD pass, and the same picture to the eye.
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = dst + static_cast<std::size_t>(info.output_scanline) *
                                 static_cast<std::size_t>(dstStride);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool convertToBgra(const SourceFrame& f, std::uint8_t* dst, int dstStride) {
    if (!f.data || !dst || f.width <= 0 || f.height <= 0 || dstStride < 4 * f.width) {
        return false;
    }
    const auto height = static_cast<std::size_t>(f.height);
    switch (f.fourcc) {
        case V4L2_PIX_FMT_YUYV: {
            const int stride = f.bytesPerLine > 0 ? f.bytesPerLine : 2 * f.width;
            if (stride < 2 * f.width || f.size < static_cast<std::size_t>(stride) * height) {
                return false;
            }
            return libyuv::YUY2ToARGB(f.data, stride, dst, dstStride, f.width, f.height) == 0;
        }
        case V4L2_PIX_FMT_NV12: {
            const int stride = f.bytesPerLine > 0 ? f.bytesPerLine : f.width;
            const std::size_t luma = static_cast<std::size_t>(stride) * height;
            const std::size_t chroma = static_cast<std::size_t>(stride) * ((height + 1) / 2);
            if (stride < f.width || f.size < luma + chroma) {
                return false;
            }
            return libyuv::NV12ToARGB(f.data, stride, f.data + luma, stride, dst, dstStride,
                                      f.width, f.height) == 0;
        }
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            // The frame must be exactly the negotiated size, or it is dropped.
            return f.size > 4 && decodeJpeg(f, dst, dstStride);
        default:
            return false;
    }
}

}  // namespace corvane::capture::v4l2
