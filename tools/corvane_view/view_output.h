#pragma once
// What corvane-view makes of frames: a PNG of one frame, a YUV4MPEG2 stream, and the
// statistics of frame rate and delay.
// Thread: a writer or a statistics object is used from one thread at a time.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace corvane::view {

// Writes the buffer as an 8-bit RGB PNG (alpha dropped); false on failure.
[[nodiscard]] bool writePng(const media::PixelBuffer& buffer, const std::string& path);

// YUV4MPEG2 with 4:2:0 planes (BT.601, limited range), converted from BGRA.
class Y4mWriter {
  public:
    explicit Y4mWriter(std::FILE* out) : out_(out) {}
    // The first frame fixes the stream's size; later frames of another size are skipped.
    [[nodiscard]] bool write(const media::PixelBuffer& buffer);
    // The planes of the last frame written.
    [[nodiscard]] const std::vector<std::uint8_t>& planes() const { return planes_; }

  private:
    std::FILE* out_;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> planes_;
};

// Arrival statistics: frames per second over the whole run, the delay from each frame's
// presentation time to its arrival, and the longest wait for a frame.
class Stats {
  public:
    void add(std::uint64_t presentationNs, std::uint64_t arrivalNs);
    [[nodiscard]] std::size_t frames() const { return delays_.size(); }
    [[nodiscard]] double framesPerSecond() const;
    // In milliseconds; the nearest-rank percentile of the delays seen.
    [[nodiscard]] double delayPercentileMs(double percentile) const;
    // The longest time between two arrivals in a row, in milliseconds; 0 before the second.
    [[nodiscard]] double longestGapMs() const { return static_cast<double>(longestGap_) / 1e6; }
    [[nodiscard]] std::string summary() const;

  private:
    std::vector<std::int64_t> delays_;
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
    std::uint64_t longestGap_ = 0;
};

}  // namespace corvane::view
