#pragma once
// BGRA rows packed as YUY2 (4:2:2, the bytes Y0 U Y1 V per pair of pixels) in one pass, for
// the outputs that offer YUY2. BT.601 limited range in integers, which the scalar kernel
// defines and the SSE4.1 and AVX2 kernels give exactly:
//   Y = (66 R + 129 G + 25 B + 0x1080) >> 8
//   U = (112 B - 74 G - 38 R + 0x8080) >> 8,  V = (112 R - 94 G - 18 B + 0x8080) >> 8
// where U and V take each channel of the pair averaged as (a + b + 1) >> 1. A lone last pixel
// (odd width) is its own pair. Every result lies in 16...240, so 16-bit lanes that wrap hold
// the sums exactly.
// Thread: pure functions, any thread.

#include <cstdint>

#include "platform/image/kernels.h"

namespace corvane::image {

// Packs `count` BGRA pixels into ((count + 1) / 2) * 4 bytes at `out`. Where `out` is
// 32-byte aligned the vector kernels write it with streaming stores (the frame goes to
// another process, not back to this core): storeFence() before handing it over.
using Yuy2Row = void (*)(const std::uint8_t* bgra, int count, std::uint8_t* out);

// The kernel of `isa`, or of usableIsa(isa) where that is lower (avx512 has none of its own:
// it is the AVX2 kernel).
[[nodiscard]] Yuy2Row yuy2RowFor(Isa isa);

}  // namespace corvane::image
