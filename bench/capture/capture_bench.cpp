// Cost of turning one camera frame into BGRA: the capture thread's work per frame.
//   build/bin/bench_capture
// Rows: the three camera formats through convertToBgra (for MJPEG: the way it measured
// faster on this thread), each MJPEG way alone (scanlines: libjpeg-turbo straight into BGRA,
// as every frame was decoded before; planes: its YCbCr planes and libyuv's full-range
// conversion), libyuv's own MJPEG decoder for comparison (it reads JPEG's full range as
// video range, so its colours are wrong for us), and a memcpy of a BGRA frame as the floor.
// The MJPEG frames are camera-like (gradients, bands of colour, grain; 4:2:2 at quality 85).

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench/common/memcpy_floor.h"
#include "platform/capture/v4l2/bgra_conversion.h"
#include "tests/platform/capture/jpeg_test_image.h"

namespace {

using corvane::capture::v4l2::convertToBgra;
using corvane::capture::v4l2::SourceFrame;
namespace testing = corvane::capture::testing;

void setLabel(benchmark::State& state, int w, int h) {
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w) * h * 4);
}

void convert(benchmark::State& state, std::uint32_t fourcc) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    std::vector<std::uint8_t> src;
    int stride = 0;
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            src = testing::makeYuyv(w, h);
            stride = 2 * w;
            break;
        case V4L2_PIX_FMT_NV12:
            src = testing::makeNv12(w, h);
            stride = w;
            break;
        default:
            src = testing::makeCameraJpeg(w, h);
            break;
    }
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 4);
    const SourceFrame frame{fourcc, src.data(), src.size(), w, h, stride};
    for (auto _ : state) {
        if (!convertToBgra(frame, dst.data(), 4 * w)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, w, h);
}

void BM_YuyvToBgra(benchmark::State& state) {
    convert(state, V4L2_PIX_FMT_YUYV);
}
void BM_Nv12ToBgra(benchmark::State& state) {
    convert(state, V4L2_PIX_FMT_NV12);
}
void BM_MjpegToBgra(benchmark::State& state) {
    convert(state, V4L2_PIX_FMT_MJPEG);
}

void mjpegWay(benchmark::State& state, corvane::capture::v4l2::JpegDecoder way) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const auto src = testing::makeCameraJpeg(w, h);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 4);
    const SourceFrame frame{V4L2_PIX_FMT_MJPEG, src.data(), src.size(), w, h, 0};
    for (auto _ : state) {
        if (!corvane::capture::v4l2::decodeJpegToBgra(frame, way, dst.data(), 4 * w)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, w, h);
    state.counters["jpeg_kb"] = static_cast<double>(src.size()) / 1024.0;
}
void BM_MjpegScanlines(benchmark::State& state) {
    mjpegWay(state, corvane::capture::v4l2::JpegDecoder::scanlines);
}
void BM_MjpegPlanes(benchmark::State& state) {
    mjpegWay(state, corvane::capture::v4l2::JpegDecoder::planes);
}

void BM_MjpegToBgraLibyuv(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const auto src = testing::makeCameraJpeg(w, h);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 4);
    for (auto _ : state) {
        if (libyuv::MJPGToARGB(src.data(), src.size(), dst.data(), 4 * w, w, h, w, h) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, w, h);
}

// The floor: a BGRA frame copied between buffers rotating through more than twice the
// last-level cache (bench/common), as a stream of frames is.
void BM_MemcpyBgra(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    static std::map<int, std::unique_ptr<corvane::bench::MemcpyRotation>> rotations;
    auto& rotation = rotations[w];
    if (!rotation) {
        rotation =
            std::make_unique<corvane::bench::MemcpyRotation>(static_cast<std::size_t>(w) * h * 4);
        (void)corvane::bench::measureFloor(*rotation, 1);  // every buffer touched before timing
    }
    for (auto _ : state) {
        rotation->copyOne();
    }
    setLabel(state, w, h);
}

#define SIZES Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_YuyvToBgra)->SIZES;
BENCHMARK(BM_Nv12ToBgra)->SIZES;
BENCHMARK(BM_MjpegToBgra)->SIZES;
BENCHMARK(BM_MjpegScanlines)->SIZES;
BENCHMARK(BM_MjpegPlanes)->SIZES;
BENCHMARK(BM_MjpegToBgraLibyuv)->SIZES;
BENCHMARK(BM_MemcpyBgra)->SIZES->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
