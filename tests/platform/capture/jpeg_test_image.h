#pragma once
// Makes camera-like frames for tests and benchmarks: YUYV, NV12 and baseline JPEGs (4:2:2 as
// webcams send MJPEG, or another layout) of one picture, with libjpeg.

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

// What a test JPEG shows and how it is encoded.
struct JpegPicture {
    int width = 0;
    int height = 0;
    std::uint8_t r = 0, g = 0, b = 0;  // the solid colour
    // A camera-like picture instead: gradients under soft bands of colour, with grain of
    // this amplitude (texture costs a decoder as much as a real picture does).
    bool camera = false;
    int grain = 4;
    int frame = 0;  // moves the bands and changes the grain, as a live picture does
    // Luma's sampling factors over chroma's (2, 1: 4:2:2 as webcams send MJPEG; 2, 2: 4:2:0;
    // 1, 1: 4:4:4); a grey picture has luma only, encoded from the red value.
    int hSamp = 2, vSamp = 1;
    bool grey = false;
    int quality = 85;
};

inline std::vector<std::uint8_t> makeJpeg(const JpegPicture& p) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = p.grey ? 1 : 3;
    cinfo.in_color_space = p.grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, p.quality, TRUE);
    if (!p.grey) {
        cinfo.comp_info[0].h_samp_factor = p.hSamp;
        cinfo.comp_info[0].v_samp_factor = p.vSamp;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const int channels = p.grey ? 1 : 3;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(p.width) * channels);
    unsigned noise = 12345u + 7919u * static_cast<unsigned>(p.frame);
    auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < p.width; ++x) {
            int rgb[3] = {p.r, p.g, p.b};
            if (p.camera) {
                noise = noise * 1103515245u + 12345u;
                const int grain = static_cast<int>((noise >> 16) % (2 * p.grain + 1)) - p.grain;
                const int band = ((x + 4 * p.frame) / 97 + y / 61) % 3;
                rgb[0] = 60 + x * 150 / p.width + (band == 0 ? 30 : 0) + grain;
                rgb[1] = 50 + y * 140 / p.height + (band == 1 ? 25 : 0) + grain;
                rgb[2] = 90 + (x + y) * 80 / (p.width + p.height) + (band == 2 ? 35 : 0) + grain;
            }
            for (int c = 0; c < channels; ++c) {
                row[static_cast<std::size_t>(x) * channels + static_cast<std::size_t>(c)] =
                    clamp(rgb[c]);
            }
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

// One solid colour as a baseline JPEG of YCbCr 4:2:2.
inline std::vector<std::uint8_t> makeJpeg(int w, int h, std::uint8_t r, std::uint8_t g,
                                          std::uint8_t b) {
    JpegPicture p;
    p.width = w;
    p.height = h;
    p.r = r;
    p.g = g;
    p.b = b;
    return makeJpeg(p);
}

// A camera-like frame as a webcam sends it: 4:2:2 at quality 85.
inline std::vector<std::uint8_t> makeCameraJpeg(int w, int h, int frame = 0) {
    JpegPicture p;
    p.width = w;
    p.height = h;
    p.camera = true;
    p.frame = frame;
    return makeJpeg(p);
}

}  // namespace corvane::capture::testing
