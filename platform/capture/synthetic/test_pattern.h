#pragma once
// The synthetic camera's picture: colour bars that scroll by one step per frame, a box that
// moves across them, and a line with the frame number and the stream time, so a snapshot
// tells which frame it is and whether frames are dropped.
// Thread: any thread (pure function of its arguments).

#include <cstdint>
#include <string>

#include "platform/media/pixel_buffer.h"

namespace corvane::capture {

struct TestPatternFrame {
    std::uint64_t frameNumber = 0;
    std::uint64_t streamTimeNanoseconds = 0;
};

// "frame 000123 t 00:04.100" style text drawn into the picture.
[[nodiscard]] std::string testPatternCaption(const TestPatternFrame& frame);

// Paints the whole buffer (BGRA). False when the buffer cannot be locked for writing.
bool drawTestPattern(media::PixelBuffer& buffer, const TestPatternFrame& frame);

}  // namespace corvane::capture
