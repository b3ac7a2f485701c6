#include "platform/capture/v4l2/bgra_conversion.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>
//
#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>
#include <time.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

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

enum class Layout { other, grey, yuv420, yuv422, yuv444 };

Layout layoutOf(const jpeg_decompress_struct& info) {
    if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) {
        const jpeg_component_info& c = info.comp_info[0];
        return c.h_samp_factor == 1 && c.v_samp_factor == 1 ? Layout::grey : Layout::other;
    }
    if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr) {
        return Layout::other;
    }
    const jpeg_component_info* c = info.comp_info;
    for (int k = 1; k < 3; ++k) {
        if (c[k].h_samp_factor != 1 || c[k].v_samp_factor != 1) {
            return Layout::other;
        }
    }
    if (c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2) {
        return Layout::yuv420;
    }
    if (c[0].h_samp_factor == 2 && c[0].v_samp_factor == 1) {
        return Layout::yuv422;
    }
    if (c[0].h_samp_factor == 1 && c[0].v_samp_factor == 1) {
        return Layout::yuv444;
    }
    return Layout::other;
}

// One band of planes (as many rows as one row of MCUs holds) into BGRA rows.
void bandToBgra(Layout layout, std::uint8_t* const* planes, const int* strides, int width, int rows,
                std::uint8_t* dst, int dstStride) {
    if (layout == Layout::grey) {
        libyuv::J400ToARGB(planes[0], strides[0], dst, dstStride, width, rows);
        return;
    }
    const auto convert = layout == Layout::yuv420   ? libyuv::J420ToARGB
                         : layout == Layout::yuv422 ? libyuv::J422ToARGB
                                                    : libyuv::J444ToARGB;
    convert(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], dst, dstStride,
            width, rows);
}

// The band's planes, kept per thread so that a stream allocates them once.
std::vector<std::uint8_t>& bandScratch() {
    thread_local std::vector<std::uint8_t> scratch;
    return scratch;
}

// JPEG's YCbCr is full range, so both ways use full-range conversions (libyuv's MJPEG path
// would treat it as video range and stretch every colour). Only trivially destructible
// objects live here, since a decoding error longjmps back.
bool decodeJpeg(const SourceFrame& f, JpegDecoder decoder, std::uint8_t* dst, int dstStride,
                JpegDecoder* used) {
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
    const Layout layout = decoder == JpegDecoder::planes ? layoutOf(info) : Layout::other;
    if (layout == Layout::other) {
        if (used != nullptr) {
            *used = JpegDecoder::scanlines;
        }
        info.out_color_space = JCS_EXT_BGRA;
        // Merged upsampling and colour conversion: one SIMD pass, and the same picture to the
        // eye.
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = dst + static_cast<std::size_t>(info.output_scanline) *
                                     static_cast<std::size_t>(dstStride);
            jpeg_read_scanlines(&info, &row, 1);
        }
    } else {
        if (used != nullptr) {
            *used = JpegDecoder::planes;
        }
        info.raw_data_out = TRUE;
        jpeg_start_decompress(&info);
        const int components = info.num_components;
        const int bandRows = info.max_v_samp_factor * DCTSIZE;
        int strides[3] = {0, 0, 0};
        int planeRows[3] = {0, 0, 0};
        std::size_t bytes = 0;
        for (int k = 0; k < components; ++k) {
            // Whole blocks, as libjpeg writes them; 32-byte rows for the SIMD conversions.
            strides[k] = (static_cast<int>(info.comp_info[k].width_in_blocks) * DCTSIZE + 31) & ~31;
            planeRows[k] = info.comp_info[k].v_samp_factor * DCTSIZE;
            bytes += static_cast<std::size_t>(strides[k]) * static_cast<std::size_t>(planeRows[k]);
        }
        std::vector<std::uint8_t>& scratch = bandScratch();
        if (scratch.size() < bytes) {
            scratch.resize(bytes);
        }
        std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
        JSAMPROW rowPointers[3][2 * DCTSIZE];
        JSAMPARRAY arrays[3] = {rowPointers[0], rowPointers[1], rowPointers[2]};
        std::uint8_t* next = scratch.data();
        for (int k = 0; k < components; ++k) {
            planes[k] = next;
            for (int r = 0; r < planeRows[k]; ++r) {
                rowPointers[k][r] = next + static_cast<std::size_t>(r) * strides[k];
            }
            next += static_cast<std::size_t>(strides[k]) * static_cast<std::size_t>(planeRows[k]);
        }
        while (info.output_scanline < info.output_height) {
            const int first = static_cast<int>(info.output_scanline);
            const int read = static_cast<int>(
                jpeg_read_raw_data(&info, arrays, static_cast<JDIMENSION>(bandRows)));
            if (read <= 0) {
                break;  // a memory source never suspends; finishing early fails the frame
            }
            const int rows = std::min(read, f.height - first);
            bandToBgra(layout, planes, strides, f.width, rows,
                       dst + static_cast<std::size_t>(first) * static_cast<std::size_t>(dstStride),
                       dstStride);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::int64_t threadCpuNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The faster way for frames of one size, measured on this thread's first frames of it.
bool decodeJpegMeasured(const SourceFrame& f, std::uint8_t* dst, int dstStride) {
    struct Choice {
        int width, height;
        FasterOfTwo ways;
    };
    thread_local std::vector<Choice> choices;
    auto it = std::find_if(choices.begin(), choices.end(), [&](const Choice& c) {
        return c.width == f.width && c.height == f.height;
    });
    if (it == choices.end()) {
        choices.push_back({f.width, f.height, FasterOfTwo{}});
        it = choices.end() - 1;
    }
    const int way = it->ways.next();
    const auto decoder = way == 0 ? JpegDecoder::scanlines : JpegDecoder::planes;
    if (it->ways.chosen()) {
        return decodeJpeg(f, decoder, dst, dstStride, nullptr);
    }
    const std::int64_t t0 = threadCpuNanos();
    JpegDecoder used = decoder;
    const bool ok = decodeJpeg(f, decoder, dst, dstStride, &used);
    if (!ok) {
        return false;
    }
    if (used != decoder) {
        it->ways.settle(0);  // a layout only the scanlines decode: nothing to compare
        return true;
    }
    it->ways.record(way, threadCpuNanos() - t0);
    return true;
}

// The width rounded up to whole pixel pairs: what a row of YUYV, or of NV12's chroma, covers.
int evenWidth(int width) {
    return (width + 1) / 2 * 2;
}

// Rows of an odd width, copied out with whole pixel pairs (one per converting thread).
thread_local std::vector<std::uint8_t> padded;

}  // namespace

void FasterOfTwo::settle(int way) {
    if (!chosen_ && (way == 0 || way == 1)) {
        chosen_ = way;
    }
}

int FasterOfTwo::next() const {
    if (chosen_) {
        return *chosen_;
    }
    return counts_[0] <= counts_[1] ? 0 : 1;
}

void FasterOfTwo::record(int way, std::int64_t cost) {
    if (chosen_ || way < 0 || way > 1) {
        return;
    }
    const int trials = std::clamp(trials_, 1, kMaxTrials);
    if (counts_[way] < trials) {
        costs_[way][counts_[way]++] = cost;
    }
    if (counts_[0] < trials || counts_[1] < trials) {
        return;
    }
    auto median = [&](int w) {
        std::int64_t sorted[kMaxTrials];
        std::copy(costs_[w], costs_[w] + trials, sorted);
        std::nth_element(sorted, sorted + trials / 2, sorted + trials);
        return sorted[trials / 2];
    };
    chosen_ = median(1) < median(0) ? 1 : 0;
}

bool decodeJpegToBgra(const SourceFrame& f, JpegDecoder decoder, std::uint8_t* dst, int dstStride,
                      JpegDecoder* used) {
    if (!f.data || !dst || f.width <= 0 || f.height <= 0 || dstStride < 4 * f.width ||
        f.size <= 4) {
        return false;
    }
    return decodeJpeg(f, decoder, dst, dstStride, used);
}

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
            if (stride < 2 * evenWidth(f.width)) {
                // An odd width in rows that end inside the last pixel pair: libyuv reads whole
                // pairs, which would take the next row's first bytes, and past the frame's end
                // on the last row. Each row's missing half gets no colour.
                const auto row = 2 * static_cast<std::size_t>(evenWidth(f.width));
                padded.assign(row * height, 128);
                for (std::size_t y = 0; y < height; ++y) {
                    std::memcpy(padded.data() + y * row,
                                f.data + y * static_cast<std::size_t>(stride),
                                2 * static_cast<std::size_t>(f.width));
                }
                return libyuv::YUY2ToARGB(padded.data(), static_cast<int>(row), dst, dstStride,
                                          f.width, f.height) == 0;
            }
            return libyuv::YUY2ToARGB(f.data, stride, dst, dstStride, f.width, f.height) == 0;
        }
        case V4L2_PIX_FMT_NV12: {
            const int stride = f.bytesPerLine > 0 ? f.bytesPerLine : f.width;
            const std::size_t luma = static_cast<std::size_t>(stride) * height;
            const std::size_t chromaRows = (height + 1) / 2;
            const std::size_t chroma = static_cast<std::size_t>(stride) * chromaRows;
            if (stride < f.width || f.size < luma + chroma) {
                return false;
            }
            if (stride < evenWidth(f.width)) {
                // The same for the chroma rows of an odd width: whole U, V pairs for libyuv.
                const auto row = static_cast<std::size_t>(evenWidth(f.width));
                padded.assign(row * chromaRows, 128);
                for (std::size_t y = 0; y < chromaRows; ++y) {
                    std::memcpy(padded.data() + y * row,
                                f.data + luma + y * static_cast<std::size_t>(stride),
                                static_cast<std::size_t>(f.width));
                }
                return libyuv::NV12ToARGB(f.data, stride, padded.data(), static_cast<int>(row), dst,
                                          dstStride, f.width, f.height) == 0;
            }
            return libyuv::NV12ToARGB(f.data, stride, f.data + luma, stride, dst, dstStride,
                                      f.width, f.height) == 0;
        }
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            // The frame must be exactly the negotiated size, or it is dropped.
            return f.size > 4 && decodeJpegMeasured(f, dst, dstStride);
        default:
            return false;
    }
}

}  // namespace corvane::capture::v4l2
