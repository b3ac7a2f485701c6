// Colour correction plus cover scale of camera frames into 1920 x 1080, against the
// memory floor (memcpy of one output frame) and against libyuv and OpenCV doing the same
// job (OpenCV where it was installed when the build was configured: scripts/bench installs
// it from scripts/bench-packages.txt). Every row reads and writes a rotating set of buffers
// larger than twice the last-level cache, as a live stream does, and reports x_memcpy: its
// time per frame over the program's memcpy floor (bench/common), measured once before any
// row runs. The auto_estimate rows time Auto's reading of one camera frame against the
// same floor.
//   bench_colour [--kernels=scalar|sse41|avx2|avx512] [benchmark options]

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/video/auto_adjust.h"
#include "app/video/color_processor.h"
#include "bench/common/memcpy_floor.h"
#include "platform/image/color_math.h"
#include "platform/image/filter.h"

#if defined(CORVANE_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace corvane {
namespace {

image::Isa gIsa = image::bestIsa();
constexpr int kOutW = 1920;
constexpr int kOutH = 1080;
const ColorSettings kNeutral{};
const ColorSettings kAdjusted{0.3, 0.4, 0.5, 20};

int rotation(std::size_t bytesPerBuffer) {
    return bench::rotationLength(bytesPerBuffer);
}

// A camera-like picture: smooth gradients with a little grain, different per frame.
void paint(media::PixelBuffer& b, unsigned seed) {
    media::ScopedPixelLock lock(b, media::LockFlags::readWrite);
    std::uint8_t* base = lock.base();
    for (int y = 0; y < b.height(); ++y) {
        std::uint8_t* row = base + static_cast<std::size_t>(y) * b.bytesPerRow();
        for (int x = 0; x < b.width(); ++x) {
            const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^
                               (static_cast<unsigned>(y) * 19349663u) ^ (seed * 83492791u);
            const int grain = static_cast<int>(h >> 28) - 8;
            row[x * 4 + 0] =
                static_cast<std::uint8_t>(std::clamp(40 + x * 160 / b.width() + grain, 0, 255));
            row[x * 4 + 1] =
                static_cast<std::uint8_t>(std::clamp(60 + y * 150 / b.height() + grain, 0, 255));
            row[x * 4 + 2] = static_cast<std::uint8_t>(
                std::clamp(200 - (x + y) * 150 / (b.width() + b.height()) + grain, 0, 255));
            row[x * 4 + 3] = 255;
        }
    }
}

struct Frames {
    std::vector<std::shared_ptr<media::PixelBuffer>> buffers;
    std::size_t next = 0;
    media::PixelBuffer& take() {
        media::PixelBuffer& b = *buffers[next];
        next = (next + 1) % buffers.size();
        return b;
    }
};

// Shared between rows so the big sets are made once.
Frames& framesOf(int w, int h, bool painted) {
    static std::map<std::tuple<int, int, bool>, Frames> all;
    auto key = std::make_tuple(w, h, painted);
    auto it = all.find(key);
    if (it == all.end()) {
        Frames f;
        const int n = rotation(static_cast<std::size_t>(w) * h * 4);
        for (int i = 0; i < n; ++i) {
            auto b = media::PixelBuffer::create(w, h);
            if (painted) {
                paint(*b, static_cast<unsigned>(i));
            } else {
                media::ScopedPixelLock lock(*b, media::LockFlags::readWrite);
                std::memset(lock.base(), 1, b->dataSize());  // fault the pages in
            }
            f.buffers.push_back(std::move(b));
        }
        it = all.emplace(key, std::move(f)).first;
    }
    return it->second;
}

void BM_Ours(benchmark::State& state, int w, int h, bool adjusted, int threads) {
    ColorProcessorOptions options;
    options.workerThreads = threads - 1;
    options.workerBudget = std::nullopt;  // the workers on every frame
    options.isa = gIsa;
    ColorProcessor processor(options);
    Frames& src = framesOf(w, h, true);
    Frames& dst = framesOf(kOutW, kOutH, false);
    const ColorSettings& settings = adjusted ? kAdjusted : kNeutral;
    bench::timedAgainstFloor(state, [&] {
        const ImagePtr frame = image::Image::fromPixelBuffer(src.buffers[src.next]);
        src.next = (src.next + 1) % src.buffers.size();
        const ImagePtr filled = fillToSize(processor.process(frame, settings), kOutW, kOutH);
        media::PixelBuffer& out = dst.take();
        if (processor.ciContext().render(filled, out, image::Rect{0, 0, kOutW, kOutH},
                                         image::ColorSpace::sRGB) != image::RenderResult::ok) {
            state.SkipWithError("render failed");
        }
        benchmark::ClobberMemory();
    });
}

// Auto's estimate of the settings from one camera frame (its own arithmetic, the same on
// every kernel set): well under a frame's 33.3 ms, so it can run on the main thread.
void BM_AutoEstimate(benchmark::State& state, int w, int h) {
    Frames& src = framesOf(w, h, true);
    bench::timedAgainstFloor(state, [&] {
        const AutoAdjustment a = estimateAutoSettings(src.take(), kAdjusted);
        benchmark::DoNotOptimize(a);
    });
}

void BM_LibyuvScale(benchmark::State& state, int w, int h) {
    Frames& src = framesOf(w, h, true);
    Frames& dst = framesOf(kOutW, kOutH, false);
    bench::timedAgainstFloor(state, [&] {
        media::PixelBuffer& s = src.take();
        media::PixelBuffer& d = dst.take();
        media::ScopedPixelLock ls(s, media::LockFlags::readOnly);
        media::ScopedPixelLock ld(d, media::LockFlags::readWrite);
        libyuv::ARGBScale(ls.base(), static_cast<int>(s.bytesPerRow()), w, h, ld.base(),
                          static_cast<int>(d.bytesPerRow()), kOutW, kOutH, libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    });
}

#if defined(CORVANE_BENCH_OPENCV)
// The white-balance matrix of the adjusted settings, as the processor computes it.
image::Mat3 adjustedMatrix() {
    const double t = 1'000'000.0 / (153.84615384615384 - 45 * kAdjusted.warmth);
    return image::whiteBalanceMatrix(t, kAdjusted.tint, 6500, 0);
}

double adjustedCurve(double linear) {
    const double power = 1.0 / std::pow(2.5, kAdjusted.brightness);
    const double contrast = std::exp2(kAdjusted.contrast);
    const double g = std::pow(std::max(linear, 0.0), power);
    return std::clamp(image::contrastAboutMidGrey(g, 0, contrast), 0.0, 1.0);
}

// An RGB matrix for BGRA pixels, alpha passed through.
cv::Matx44f bgraMatrix(const image::Mat3& m) {
    return cv::Matx44f(static_cast<float>(m[2][2]), static_cast<float>(m[2][1]),
                       static_cast<float>(m[2][0]), 0, static_cast<float>(m[1][2]),
                       static_cast<float>(m[1][1]), static_cast<float>(m[1][0]), 0,
                       static_cast<float>(m[0][2]), static_cast<float>(m[0][1]),
                       static_cast<float>(m[0][0]), 0, 0, 0, 0, 1);
}

// 8-bit chain: scale, the matrix on the encoded values, one curve table per channel.
void BM_OpenCv8(benchmark::State& state, int w, int h) {
    Frames& src = framesOf(w, h, true);
    Frames& dst = framesOf(kOutW, kOutH, false);
    const cv::Matx44f mat = bgraMatrix(adjustedMatrix());
    cv::Mat lut(1, 256, CV_8UC4);
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(
            std::lround(image::linearToSrgb(adjustedCurve(image::srgbToLinear(i / 255.0))) * 255));
        lut.at<cv::Vec4b>(0, i) = cv::Vec4b(v, v, v, static_cast<std::uint8_t>(i));
    }
    const double s = std::max(double(kOutW) / w, double(kOutH) / h);
    const int sw = static_cast<int>(std::lround(w * s));
    const int sh = static_cast<int>(std::lround(h * s));
    cv::Mat scaled, mixed;
    bench::timedAgainstFloor(state, [&] {
        media::PixelBuffer& sb = src.take();
        media::PixelBuffer& db = dst.take();
        media::ScopedPixelLock ls(sb, media::LockFlags::readOnly);
        media::ScopedPixelLock ld(db, media::LockFlags::readWrite);
        cv::Mat in(h, w, CV_8UC4, ls.base(), sb.bytesPerRow());
        cv::Mat out(kOutH, kOutW, CV_8UC4, ld.base(), db.bytesPerRow());
        cv::resize(in, scaled, cv::Size(sw, sh), 0, 0, cv::INTER_LINEAR);
        cv::Mat cover = scaled(cv::Rect((sw - kOutW) / 2, (sh - kOutH) / 2, kOutW, kOutH));
        cv::transform(cover, mixed, mat);
        cv::LUT(mixed, lut, out);
        benchmark::ClobberMemory();
    });
}

// In linear light, as the engine defines it: decode table to float, matrix, curve, encode.
void BM_OpenCvLinear(benchmark::State& state, int w, int h) {
    Frames& src = framesOf(w, h, true);
    Frames& dst = framesOf(kOutW, kOutH, false);
    const cv::Matx44f mat = bgraMatrix(adjustedMatrix());
    cv::Mat decode(1, 256, CV_32FC4);
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<float>(image::srgbToLinear(i / 255.0));
        decode.at<cv::Vec4f>(0, i) = cv::Vec4f(v, v, v, static_cast<float>(i) / 255.0f);
    }
    const double power = 1.0 / std::pow(2.5, kAdjusted.brightness);
    const double contrast = std::exp2(kAdjusted.contrast);
    const double s = std::max(double(kOutW) / w, double(kOutH) / h);
    const int sw = static_cast<int>(std::lround(w * s));
    const int sh = static_cast<int>(std::lround(h * s));
    cv::Mat scaled, linear, mixed, curved, encoded;
    bench::timedAgainstFloor(state, [&] {
        media::PixelBuffer& sb = src.take();
        media::PixelBuffer& db = dst.take();
        media::ScopedPixelLock ls(sb, media::LockFlags::readOnly);
        media::ScopedPixelLock ld(db, media::LockFlags::readWrite);
        cv::Mat in(h, w, CV_8UC4, ls.base(), sb.bytesPerRow());
        cv::Mat out(kOutH, kOutW, CV_8UC4, ld.base(), db.bytesPerRow());
        cv::resize(in, scaled, cv::Size(sw, sh), 0, 0, cv::INTER_LINEAR);
        cv::Mat cover = scaled(cv::Rect((sw - kOutW) / 2, (sh - kOutH) / 2, kOutW, kOutH));
        cv::LUT(cover, decode, linear);
        cv::transform(linear, mixed, mat);
        cv::max(mixed, 0.0, mixed);
        cv::pow(mixed, power, curved);
        cv::min(curved, 1.0, curved);
        cv::pow(curved, 1.0 / 2.4, encoded);  // the sRGB curve without its linear toe
        // Encoded, then contrast about mid-grey; the 8-bit conversion clamps.
        const double pivot = image::kContrastPivot;
        encoded.convertTo(out, CV_8U, 255.0 * 1.055 * contrast,
                          255.0 * ((-0.055 - pivot) * contrast + pivot));
        benchmark::ClobberMemory();
    });
}
#endif

std::string sizeName(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h) + "->1920x1080";
}

void registerAll() {
    bench::registerMemcpyRow();
    struct Input {
        int w, h;
    };
    for (int threads : {1, 4}) {
        for (Input in : {Input{1280, 720}, Input{640, 480}, Input{1920, 1080}}) {
            for (bool adjusted : {false, true}) {
                const std::string name = "ours/" + sizeName(in.w, in.h) + "/" +
                                         (adjusted ? "adjusted" : "neutral") +
                                         "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
                    BM_Ours(s, in.w, in.h, adjusted, threads);
                })->UseRealTime();
            }
        }
    }
    for (Input in : {Input{1280, 720}, Input{1920, 1080}}) {
        benchmark::RegisterBenchmark(
            ("auto_estimate/" + std::to_string(in.w) + "x" + std::to_string(in.h)).c_str(),
            [=](benchmark::State& s) { BM_AutoEstimate(s, in.w, in.h); })
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark(
        ("libyuv_ARGBScale/" + sizeName(1280, 720) + "/neutral/threads:1").c_str(),
        [](benchmark::State& s) { BM_LibyuvScale(s, 1280, 720); })
        ->UseRealTime();
#if defined(CORVANE_BENCH_OPENCV)
    cv::setNumThreads(1);
    benchmark::RegisterBenchmark(
        ("opencv_8bit/" + sizeName(1280, 720) + "/adjusted/threads:1").c_str(),
        [](benchmark::State& s) { BM_OpenCv8(s, 1280, 720); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        ("opencv_linear/" + sizeName(1280, 720) + "/adjusted/threads:1").c_str(),
        [](benchmark::State& s) { BM_OpenCvLinear(s, 1280, 720); })
        ->UseRealTime();
#endif
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // --kernels=scalar|sse41|avx2|avx512 (or CORVANE_KERNELS) runs a lower set than the
    // best this processor has, as machines without AVX-512 (or AVX2) would.
    std::string wanted =
        std::getenv("CORVANE_KERNELS") != nullptr ? std::getenv("CORVANE_KERNELS") : "";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--kernels=")) {
            wanted = std::string(arg.substr(10));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (!wanted.empty()) {
        const auto isa = corvane::image::isaNamed(wanted);
        if (!isa) {
            std::fprintf(stderr,
                         "bench_colour: unknown kernel set %s (scalar, sse41, avx2, avx512)\n",
                         wanted.c_str());
            return 2;
        }
        corvane::gIsa = *isa;
    }
    const corvane::image::Isa ran = corvane::image::usableIsa(corvane::gIsa);
    // On stderr and in the JSON context, so that --benchmark_format=json stays JSON.
    std::fprintf(stderr, "kernels: %s (widest on this processor: %s)\n",
                 corvane::image::isaName(ran),
                 corvane::image::isaName(corvane::image::processorIsa()));
    benchmark::AddCustomContext("kernels", corvane::image::isaName(ran));
    benchmark::AddCustomContext("processor_kernels",
                                corvane::image::isaName(corvane::image::processorIsa()));
#if defined(CORVANE_BENCH_OPENCV)
    benchmark::AddCustomContext("opencv_rows", "built");
#else
    std::fprintf(stderr,
                 "opencv rows: not built (scripts/bench colour installs libopencv-dev and "
                 "builds them)\n");
    benchmark::AddCustomContext("opencv_rows", "not built: run scripts/bench colour");
#endif
    benchmark::Initialize(&argc, argv);
    (void)corvane::bench::memcpyFloorNanos();  // buffers made and the floor measured, untimed
    corvane::registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
