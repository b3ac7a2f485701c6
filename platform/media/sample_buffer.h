#pragma once
// Media time, video format descriptions and sample buffers: an image buffer with its format
// and timing. Sample buffers are immutable and shared by counted reference.
// Thread: any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::media {

// A rational time: value / timescale seconds. The invalid time has no meaning at all.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    [[nodiscard]] static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return MediaTime{value, timescale, timescale > 0};
    }
    [[nodiscard]] static constexpr MediaTime invalid() { return MediaTime{}; }
    [[nodiscard]] double seconds() const {
        return valid ? static_cast<double>(value) / static_cast<double>(timescale) : 0.0;
    }
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

struct SampleTiming {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp;
    friend bool operator==(const SampleTiming&, const SampleTiming&) = default;
};

// The host clock as a media time (nanosecond timescale).
[[nodiscard]] MediaTime hostTime(const dispatch::Clock& clock);
// A media time in nanoseconds: seconds as a double, times 1e9, truncated towards zero to an
// unsigned 64-bit integer (negative and invalid times give 0, times beyond the range the
// largest value).
[[nodiscard]] std::uint64_t nanoseconds(MediaTime t);
// "Now in nanoseconds": nanoseconds(hostTime(clock)).
[[nodiscard]] std::uint64_t nowInNanoseconds(const dispatch::Clock& clock);

struct VideoFormatDescription {
    std::uint32_t mediaSubtype = 0;  // pixel format, e.g. kPixelFormat32BGRA
    std::int32_t width = 0;
    std::int32_t height = 0;

    // Null for non-positive dimensions.
    [[nodiscard]] static std::optional<VideoFormatDescription> create(std::uint32_t subtype,
                                                                      std::int32_t width,
                                                                      std::int32_t height);
    [[nodiscard]] static VideoFormatDescription forImageBuffer(const PixelBuffer& buffer);
    [[nodiscard]] bool matches(const PixelBuffer& buffer) const;
    friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;
};

class SampleBuffer {
  public:
    // Null when there is no image buffer or the format does not describe it.
    [[nodiscard]] static std::shared_ptr<const SampleBuffer> createForImageBuffer(
        std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
        const VideoFormatDescription& format, const SampleTiming& timing);

    [[nodiscard]] const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }
    [[nodiscard]] const VideoFormatDescription& formatDescription() const { return format_; }
    [[nodiscard]] const SampleTiming& timing() const { return timing_; }
    [[nodiscard]] bool dataReady() const { return dataReady_; }

    SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                 VideoFormatDescription format, SampleTiming timing)
        : imageBuffer_(std::move(imageBuffer)),
          format_(format),
          timing_(timing),
          dataReady_(dataReady) {}

  private:
    std::shared_ptr<PixelBuffer> imageBuffer_;
    VideoFormatDescription format_;
    SampleTiming timing_;
    bool dataReady_;
};

}  // namespace corvane::media
