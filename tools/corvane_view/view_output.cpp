#include "tools/corvane_view/view_output.h"

#include <libyuv/convert.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace corvane::view {

bool writePng(const media::PixelBuffer& buffer, const std::string& path) {
    media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(buffer),
                                media::LockFlags::readOnly);
    if (!lock.base()) {
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(buffer.width()),
                 static_cast<png_uint_32>(buffer.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are BGRA in memory: swap to RGB order and skip the fourth byte.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < buffer.height(); ++y) {
        png_write_row(png, lock.base() + static_cast<std::size_t>(y) * buffer.bytesPerRow());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fflush(file.get()) == 0;
}

bool Y4mWriter::write(const media::PixelBuffer& buffer) {
    if (width_ == 0) {
        width_ = buffer.width();
        height_ = buffer.height();
        std::fprintf(out_, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width_, height_);
    }
    if (buffer.width() != width_ || buffer.height() != height_) {
        return false;
    }
    const int cw = (width_ + 1) / 2;
    const int ch = (height_ + 1) / 2;
    const std::size_t ySize = static_cast<std::size_t>(width_) * height_;
    const std::size_t cSize = static_cast<std::size_t>(cw) * ch;
    planes_.resize(ySize + 2 * cSize);
    {
        media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(buffer),
                                    media::LockFlags::readOnly);
        if (!lock.base()) {
            return false;
        }
        // BGRA in memory is libyuv's "ARGB".
        libyuv::ARGBToI420(lock.base(), static_cast<int>(buffer.bytesPerRow()), planes_.data(),
                           width_, planes_.data() + ySize, cw, planes_.data() + ySize + cSize, cw,
                           width_, height_);
    }
    return std::fputs("FRAME\n", out_) >= 0 &&
           std::fwrite(planes_.data(), 1, planes_.size(), out_) == planes_.size() &&
           std::fflush(out_) == 0;
}

void Stats::add(std::uint64_t presentationNs, std::uint64_t arrivalNs) {
    if (delays_.empty()) {
        first_ = arrivalNs;
    } else if (arrivalNs > last_) {
        longestGap_ = std::max(longestGap_, arrivalNs - last_);
    }
    last_ = std::max(last_, arrivalNs);
    delays_.push_back(static_cast<std::int64_t>(arrivalNs) -
                      static_cast<std::int64_t>(presentationNs));
}

double Stats::framesPerSecond() const {
    if (delays_.size() < 2 || last_ <= first_) {
        return 0.0;
    }
    return static_cast<double>(delays_.size() - 1) / (static_cast<double>(last_ - first_) / 1e9);
}

double Stats::delayPercentileMs(double percentile) const {
    if (delays_.empty()) {
        return 0.0;
    }
    std::vector<std::int64_t> sorted = delays_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(
        std::ceil(percentile / 100.0 * static_cast<double>(sorted.size())));
    const std::size_t index = rank == 0 ? 0 : std::min(rank, sorted.size()) - 1;
    return static_cast<double>(sorted[index]) / 1e6;
}

std::string Stats::summary() const {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "frames %zu, %.2f fps, delay median %.3f ms, p99 %.3f ms, longest gap %.1f ms",
                  frames(), framesPerSecond(), delayPercentileMs(50), delayPercentileMs(99),
                  longestGapMs());
    return line;
}

}  // namespace corvane::view
