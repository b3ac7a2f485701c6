#pragma once
// Small BGRA test pictures for the image engine's tests, and the names of kernel sets as
// test parameters.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/image/kernels.h"
#include "platform/media/pixel_buffer.h"

namespace corvane::image::testing {

// Fills every pixel with fn(x, y, channel) (y from the top, channel in B, G, R, A order).
inline std::shared_ptr<media::PixelBuffer> makeBuffer(
    int w, int h, const std::function<std::uint8_t(int, int, int)>& fn) {
    auto buffer = media::PixelBuffer::create(w, h);
    media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                lock.base()[static_cast<std::size_t>(y) * buffer->bytesPerRow() +
                            static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c)] =
                    fn(x, y, c);
            }
        }
    }
    return buffer;
}

inline std::shared_ptr<media::PixelBuffer> solid(int w, int h, std::uint8_t b, std::uint8_t g,
                                                 std::uint8_t r) {
    return makeBuffer(w, h, [=](int, int, int c) -> std::uint8_t {
        return c == 0 ? b : c == 1 ? g : c == 2 ? r : 255;
    });
}

inline std::shared_ptr<media::PixelBuffer> noise(int w, int h, unsigned seed, int maxValue = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, maxValue);
    return makeBuffer(w, h, [&](int, int, int c) -> std::uint8_t {
        return c == 3 ? 255 : static_cast<std::uint8_t>(d(rng));
    });
}

inline std::shared_ptr<media::PixelBuffer> gradient(int w, int h) {
    return makeBuffer(w, h, [=](int x, int y, int c) -> std::uint8_t {
        if (c == 3) {
            return 255;
        }
        const int v = c == 0   ? x * 255 / std::max(w - 1, 1)
                      : c == 1 ? y * 255 / std::max(h - 1, 1)
                               : (x + y) * 255 / std::max(w + h - 2, 1);
        return static_cast<std::uint8_t>(v);
    });
}

inline std::shared_ptr<media::PixelBuffer> checker(int w, int h, int cell) {
    return makeBuffer(w, h, [=](int x, int y, int c) -> std::uint8_t {
        if (c == 3) {
            return 255;
        }
        return ((x / cell + y / cell) % 2) != 0 ? 255 : 0;
    });
}

inline std::uint8_t pixelAt(const media::PixelBuffer& b, int x, int y, int c) {
    auto& buffer = const_cast<media::PixelBuffer&>(b);
    media::ScopedPixelLock lock(buffer, media::LockFlags::readOnly);
    const std::uint8_t* base = lock.base();
    if (base == nullptr) {
        return 0;
    }
    return base[static_cast<std::size_t>(y) * b.bytesPerRow() + static_cast<std::size_t>(x) * 4 +
                static_cast<std::size_t>(c)];
}

// "avx2" rather than "2", so that a failure names its kernel set.
inline std::string isaParamName(const ::testing::TestParamInfo<Isa>& param) {
    return isaName(param.param);
}

}  // namespace corvane::image::testing
