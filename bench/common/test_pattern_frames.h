#pragma once
// Camera frames for a row to rotate through: test-pattern frames of one size, a frame
// period (1/30 s) apart, enough of them to make more than twice the last-level cache, so a
// row reads its input cold as a live stream does. Header only: the programs that use it
// link the synthetic capture themselves.
// Thread: any.

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/common/memcpy_floor.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::bench {

inline std::vector<std::shared_ptr<media::PixelBuffer>> testPatternFrames(int w, int h) {
    const int n = rotationLength(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    std::vector<std::shared_ptr<media::PixelBuffer>> out;
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::uint64_t>(i);
        auto b = media::PixelBuffer::create(w, h);
        capture::drawTestPattern(*b, {k, k * 33'333'333});
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace corvane::bench
