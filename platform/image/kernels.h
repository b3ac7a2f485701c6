#pragma once
// Row kernels of the fast renderer. Samples are BGRA, 4 channels per pixel; 16-bit samples
// are 8.8 fixed point (value x 256). The scalar kernels define the integer arithmetic; the
// SSE4.1 (the x86-64-v2 baseline), AVX2 and AVX-512 kernels (chosen at run time) give the
// same results.
// Thread: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::image {

struct ColorProgram;

// avx512: the AVX2 kernels with the colour matrix kernel on 16 lanes.
enum class Isa { scalar, sse41, avx2, avx512 };

struct Kernels {
    // out = (a * (4096 - f) + b * f) >> 4 per channel, a = src[x0[i]], b = src[x0[i] + 1];
    // weights[i] = (4096 - f) | f << 16: positions with 12 fractional bits.
    void (*horizontal)(const std::uint8_t* src, const std::int32_t* x0,
                       const std::uint32_t* weights, int count, std::uint16_t* out);
    // 8-bit pixels widened to 8.8.
    void (*widen)(const std::uint8_t* src, int count, std::uint16_t* out);
    // out = floor(a * (4096 - f) / 4096) + floor(b * f / 4096), f in 1...4095.
    void (*vertical)(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                     std::uint16_t* out);
    // vertical, then narrow, in one pass, into the output row: `out` is written with
    // streaming stores where it is 32-byte aligned (the frame is not read again soon;
    // storeFence() before anyone else reads it).
    void (*verticalNarrow)(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                           std::uint8_t* out);
    // Rounded to 8 bits: (v + 128) >> 8.
    void (*narrow)(const std::uint16_t* in, int count, std::uint8_t* out);
    // The colour program on 8-bit source pixels (ColorProgram::Kind::perChannel and
    // matrixCurve); alpha copied. Returns whether every pixel was opaque: the others are
    // corrected afterwards, and the caller needs no second pass over the row to know.
    bool (*perChannel)(const std::uint8_t* in, int count, const ColorProgram& program,
                       std::uint8_t* out);
    bool (*matrixCurve)(const std::uint8_t* in, int count, const ColorProgram& program,
                        std::uint8_t* out);
};

// Whether every pixel of the row has alpha 255 (SSE4.1).
[[nodiscard]] bool allOpaque(const std::uint8_t* pixels, int count);

// Copies a row of pixels into a frame with streaming stores where `out` is 16-byte aligned
// (storeFence() before anyone else reads it).
void streamRow(const std::uint8_t* in, int count, std::uint8_t* out);

// Orders streaming stores before what follows (the end of a band of rows).
void storeFence();

// The widest set this processor has.
[[nodiscard]] Isa processorIsa();
// The widest set the renderer uses: processorIsa(), or less where the environment variable
// CORVANE_KERNELS names a lower set (scalar, sse41, avx2), so that any program can be
// measured as it runs on a machine without the wider sets. Other values are ignored.
[[nodiscard]] Isa bestIsa();
// The set that kernelsFor(isa) gives: isa, or bestIsa() where that is lower.
[[nodiscard]] Isa usableIsa(Isa isa);
[[nodiscard]] const Kernels& kernelsFor(Isa isa);
// "scalar", "sse41", "avx2", "avx512", and back.
[[nodiscard]] const char* isaName(Isa isa);
[[nodiscard]] std::optional<Isa> isaNamed(std::string_view name);

}  // namespace corvane::image
