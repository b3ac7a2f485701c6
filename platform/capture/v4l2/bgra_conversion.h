#pragma once
// Conversion of the camera formats we accept (MJPEG, YUYV, NV12) to 32-bit BGRA in memory:
// YUYV and NV12 (BT.601 video range) with libyuv, whose "ARGB" is B, G, R, A in memory;
// MJPEG (full range) with libjpeg-turbo, in one of two ways (below), whichever this thread
// measured to be faster for frames of that size.
// Thread: any thread; the MJPEG choice is kept per thread (each capture stream has its own).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::capture::v4l2 {

struct SourceFrame {
    std::uint32_t fourcc = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes used in the driver buffer
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;  // of the first plane (ignored for MJPEG)
};

// False when the frame is too small for its geometry, corrupt, or in another format.
[[nodiscard]] bool convertToBgra(const SourceFrame& frame, std::uint8_t* destination,
                                 int destinationBytesPerRow);

// The two ways to decode a JPEG into BGRA, both full range:
// - scanlines: libjpeg-turbo decodes straight into BGRA (merged upsampling and colour
//   conversion in one SIMD pass);
// - planes: libjpeg-turbo stops at its YCbCr planes (no upsampling, no colour conversion),
//   a band of rows at a time, and libyuv's JPEG-range conversion makes BGRA of each band.
//   For the layouts webcams send (4:2:0, 4:2:2, 4:4:4, grey); others take the scanlines.
enum class JpegDecoder { scanlines, planes };

// False as convertToBgra. Reports in `used` the way that decoded the frame.
[[nodiscard]] bool decodeJpegToBgra(const SourceFrame& frame, JpegDecoder decoder,
                                    std::uint8_t* destination, int destinationBytesPerRow,
                                    JpegDecoder* used = nullptr);

// Picks the faster of two ways to do the same job: the first runs alternate between them,
// `trials` each, and the one whose median cost was lower is kept from then on.
class FasterOfTwo {
  public:
    explicit FasterOfTwo(int trials = 5) : trials_(trials) {}
    // The way to run next: 0 or 1.
    [[nodiscard]] int next() const;
    // The cost of one run of `way`; runs after the choice are not needed.
    void record(int way, std::int64_t cost);
    // Keeps `way` without measuring (where only one of the two can do the job).
    void settle(int way);
    [[nodiscard]] std::optional<int> chosen() const { return chosen_; }

  private:
    static constexpr int kMaxTrials = 15;
    int trials_;
    std::int64_t costs_[2][kMaxTrials] = {};
    int counts_[2] = {0, 0};
    std::optional<int> chosen_;
};

}  // namespace corvane::capture::v4l2
