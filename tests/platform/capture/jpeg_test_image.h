#pragma once
// Makes camera-like frames for tests and benchmarks: YUYV, NV12 and a baseline JPEG
// (4:2:2, as webcams send MJPEG) of one picture, with libjpeg.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
//
#include <jpeglib.h>

namespace corvane::capture::testing {

// A smooth gradient in Y with colour in U and V, so conversions have something to do.
inline std::vector<std::uint8_t> makeYuyv(int w, int h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 2) {
            std::uint8_t* p = &out[(static_cast<std::size_t>(y) * w + x) * 2];
            p[0] = static_cast<std::uint8_t>(16 + (x * 219) / w);
            p[1] = static_cast<std::uint8_t>(16 + (y * 224) / h);
            p[2] = static_cast<std::uint8_t>(16 + ((x + 1) * 219) / w);
            p[3] = static_cast<std::uint8_t>(240 - (y * 224) / h);
        }
    }
    return out;
}

inline std::vector<std::uint8_t> makeNv12(int w, int h) {
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    std::vector<std::uint8_t> out(luma + luma / 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>(16 + (x * 219) / w);
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w; x += 2) {
            std::uint8_t* p = &out[luma + static_cast<std::size_t>(y) * w + x];
            p[0] = static_cast<std::uint8_t>(16 + (y * 448) / h);
            p[1] = static_cast<std::uint8_t>(240 - (y * 448) / h);
        }
    }
    return out;
}

// One solid colour, or a gradient with fine noise (texture costs a decoder as much as a
// real picture does), as a baseline JPEG of YCbCr 4:2:2.
inline std::vector<std::uint8_t> makeJpeg(int w, int h, std::uint8_t r, std::uint8_t g,
                                          std::uint8_t b, bool gradient = false) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < w; ++x) {
            row[static_cast<std::size_t>(x) * 3 + 0] =
                gradient ? static_cast<std::uint8_t>(x * 255 / w) : r;
            row[static_cast<std::size_t>(x) * 3 + 1] =
                gradient ? static_cast<std::uint8_t>(cinfo.next_scanline * 255 / cinfo.image_height)
                         : g;
            row[static_cast<std::size_t>(x) * 3 + 2] = b;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

}  // namespace corvane::capture::testing
