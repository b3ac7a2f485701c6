#include "platform/capture/synthetic/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace corvane::capture {
namespace {

// A 5 × 7 bitmap font with just the glyphs the caption uses; each row is 5 bits, MSB left.
struct Glyph {
    char c;
    std::array<std::uint8_t, 7> rows;
};
constexpr std::array<Glyph, 18> kGlyphs{{
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'f', {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
    {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}},
    {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
}};

const Glyph* glyphFor(char c) {
    for (const auto& g : kGlyphs) {
        if (g.c == c) {
            return &g;
        }
    }
    return nullptr;  // space and anything unknown stay blank
}

// BGRA in memory.
struct Colour {
    std::uint8_t b, g, r;
};
constexpr std::array<Colour, 8> kBars{{{235, 235, 235},
                                       {16, 235, 235},
                                       {235, 235, 16},
                                       {16, 235, 16},
                                       {235, 16, 235},
                                       {16, 16, 235},
                                       {235, 16, 16},
                                       {16, 16, 16}}};

std::uint32_t wordOf(Colour c) {
    const std::uint8_t px[4] = {c.b, c.g, c.r, 255};
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    return word;
}

// Whole pixels at a time: this runs on every frame, over the caption band's full width.
void fillRect(std::uint8_t* base, std::size_t stride, int width, int height, int x0, int y0, int w,
              int h, Colour c) {
    const int x1 = std::min(width, x0 + w);
    const int y1 = std::min(height, y0 + h);
    const int from = std::max(0, x0);
    if (from >= x1) {
        return;
    }
    const std::uint32_t word = wordOf(c);
    for (int y = std::max(0, y0); y < y1; ++y) {
        std::uint8_t* p =
            base + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(from);
        for (int x = from; x < x1; ++x, p += 4) {
            std::memcpy(p, &word, 4);
        }
    }
}

}  // namespace

std::string testPatternCaption(const TestPatternFrame& frame) {
    const std::uint64_t ms = frame.streamTimeNanoseconds / 1'000'000;
    char text[64];
    std::snprintf(text, sizeof text, "frame %06llu t %02llu:%02llu.%03llu",
                  static_cast<unsigned long long>(frame.frameNumber % 1'000'000),
                  static_cast<unsigned long long>(ms / 60'000 % 100),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

bool drawTestPattern(media::PixelBuffer& buffer, const TestPatternFrame& frame) {
    media::ScopedPixelLock lock(buffer, media::LockFlags::readWrite);
    if (!lock.locked()) {
        return false;
    }
    std::uint8_t* base = lock.base();
    const int width = buffer.width();
    const int height = buffer.height();
    const std::size_t stride = buffer.bytesPerRow();

    // One row of scrolling bars, copied down the picture.
    const int barWidth = std::max(1, width / static_cast<int>(kBars.size()));
    const int shift = static_cast<int>(frame.frameNumber * 4 % static_cast<std::uint64_t>(width));
    for (int x = 0; x < width; ++x) {
        const Colour c = kBars[static_cast<std::size_t>((x + shift) / barWidth) % kBars.size()];
        base[4 * x + 0] = c.b;
        base[4 * x + 1] = c.g;
        base[4 * x + 2] = c.r;
        base[4 * x + 3] = 255;
    }
    // The caption's band covers rows below the first; they are not copied, only filled.
    const int scale = std::max(1, height / 120);
    const int bandTop = 2 * scale;
    const int bandH = 11 * scale;
    for (int y = 1; y < height; ++y) {
        if (y == bandTop) {
            y += bandH - 1;
            continue;
        }
        std::memcpy(base + static_cast<std::size_t>(y) * stride, base,
                    static_cast<std::size_t>(width) * 4);
    }

    // A box that crosses the picture once every 120 frames.
    const int box = std::max(4, height / 6);
    const int travel = std::max(1, width - box);
    const int boxX =
        static_cast<int>(frame.frameNumber % 120 * static_cast<std::uint64_t>(travel) / 119);
    fillRect(base, stride, width, height, boxX, height / 2 - box / 2, box, box, {0, 128, 255});

    // The caption on a dark band near the top.
    const std::string caption = testPatternCaption(frame);
    const int advance = 6 * scale;
    fillRect(base, stride, width, height, 0, bandTop, width, bandH, {0, 0, 0});
    int penX = 2 * scale;
    const int penY = 4 * scale;
    for (char ch : caption) {
        if (const Glyph* g = glyphFor(ch)) {
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    if (g->rows[static_cast<std::size_t>(row)] & (0x10 >> col)) {
                        fillRect(base, stride, width, height, penX + col * scale,
                                 penY + row * scale, scale, scale, {255, 255, 255});
                    }
                }
            }
        }
        penX += advance;
    }
    return true;
}

}  // namespace corvane::capture
