#include "platform/media/sample_buffer.h"

#include <cmath>

namespace corvane::media {

MediaTime hostTime(const dispatch::Clock& clock) {
    return MediaTime::make(static_cast<std::int64_t>(clock.now()), 1'000'000'000);
}

std::uint64_t nanoseconds(MediaTime t) {
    const double ns = t.seconds() * 1'000'000'000.0;
    if (!(ns > 0)) {
        return 0;  // negative, invalid or not a number
    }
    if (ns >= 18446744073709551616.0) {  // 2^64: beyond the range the cast is defined for
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(std::trunc(ns));
}

std::uint64_t nowInNanoseconds(const dispatch::Clock& clock) {
    return nanoseconds(hostTime(clock));
}

std::optional<VideoFormatDescription> VideoFormatDescription::create(std::uint32_t subtype,
                                                                     std::int32_t width,
                                                                     std::int32_t height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return VideoFormatDescription{subtype, width, height};
}

VideoFormatDescription VideoFormatDescription::forImageBuffer(const PixelBuffer& buffer) {
    return VideoFormatDescription{buffer.pixelFormat(), buffer.width(), buffer.height()};
}

bool VideoFormatDescription::matches(const PixelBuffer& buffer) const {
    return *this == forImageBuffer(buffer);
}

std::shared_ptr<const SampleBuffer> SampleBuffer::createForImageBuffer(
    std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady, const VideoFormatDescription& format,
    const SampleTiming& timing) {
    if (!imageBuffer || !format.matches(*imageBuffer)) {
        return nullptr;
    }
    return std::make_shared<const SampleBuffer>(std::move(imageBuffer), dataReady, format, timing);
}

}  // namespace corvane::media
