#include "platform/image/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/image/color_program.h"

namespace corvane::image {
namespace {

// ---- scalar: the definition ------------------------------------------------------------

void horizontalScalar(const std::uint8_t* src, const std::int32_t* x0, const std::uint32_t* w,
                      int count, std::uint16_t* out) {
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* a = src + static_cast<std::ptrdiff_t>(x0[i]) * 4;
        const std::uint32_t wa = w[i] & 0xffff;
        const std::uint32_t wb = w[i] >> 16;
        for (int c = 0; c < 4; ++c) {
            out[i * 4 + c] = static_cast<std::uint16_t>((a[c] * wa + a[4 + c] * wb) >> 4);
        }
    }
}

void widenScalar(const std::uint8_t* src, int count, std::uint16_t* out) {
    for (int i = 0; i < count * 4; ++i) {
        out[i] = static_cast<std::uint16_t>(src[i] << 8);
    }
}

void verticalScalar(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                    std::uint16_t* out) {
    const std::uint32_t wa = static_cast<std::uint32_t>(4096 - f) << 4;
    const std::uint32_t wb = static_cast<std::uint32_t>(f) << 4;
    for (int i = 0; i < count * 4; ++i) {
        out[i] = static_cast<std::uint16_t>(((a[i] * wa) >> 16) + ((b[i] * wb) >> 16));
    }
}

void verticalNarrowScalar(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                          std::uint8_t* out) {
    const std::uint32_t wa = static_cast<std::uint32_t>(4096 - f) << 4;
    const std::uint32_t wb = static_cast<std::uint32_t>(f) << 4;
    for (int i = 0; i < count * 4; ++i) {
        const std::uint32_t v = ((a[i] * wa) >> 16) + ((b[i] * wb) >> 16);
        out[i] = static_cast<std::uint8_t>((v + 128) >> 8);
    }
}

void narrowScalar(const std::uint16_t* in, int count, std::uint8_t* out) {
    for (int i = 0; i < count * 4; ++i) {
        out[i] = static_cast<std::uint8_t>((in[i] + 128) >> 8);
    }
}

bool perChannelScalar(const std::uint8_t* in, int count, const ColorProgram& p, std::uint8_t* out) {
    const auto& w = p.channelWords;
    std::uint8_t alpha = 255;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* s = in + i * 4;
        alpha &= s[3];
        const std::uint32_t px =
            w[0][s[0]] | w[1][s[1]] | w[2][s[2]] | (static_cast<std::uint32_t>(s[3]) << 24);
        std::memcpy(out + i * 4, &px, 4);
    }
    return alpha == 255;
}

bool matrixCurveScalar(const std::uint8_t* in, int count, const ColorProgram& p,
                       std::uint8_t* out) {
    const float* cols = p.columns.data();
    const std::uint8_t* curve = p.curveTable.data();
    std::uint8_t alpha = 255;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* s = in + i * 4;
        alpha &= s[3];
        const float* tb = cols + (0 * 256 + s[0]) * 4;
        const float* tg = cols + (1 * 256 + s[1]) * 4;
        const float* tr = cols + (2 * 256 + s[2]) * 4;
        const float ro = (tb[0] + tg[0]) + tr[0];
        const float go = (tb[1] + tg[1]) + tr[1];
        const float bo = (tb[2] + tg[2]) + tr[2];
        out[i * 4 + 0] = curve[ColorProgram::curveIndex(bo)];
        out[i * 4 + 1] = curve[ColorProgram::curveIndex(go)];
        out[i * 4 + 2] = curve[ColorProgram::curveIndex(ro)];
        out[i * 4 + 3] = s[3];
    }
    return alpha == 255;
}

// ---- SSE4.1 ----------------------------------------------------------------------------

void horizontalSse41(const std::uint8_t* src, const std::int32_t* x0, const std::uint32_t* w,
                     int count, std::uint16_t* out) {
    // Two neighbours a, b as one 8-byte load, spread to (a_c, b_c) 16-bit pairs per channel.
    const __m128i spread = _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x0[i] * 4));
        const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x0[i + 1] * 4));
        const __m128i s0 =
            _mm_madd_epi16(_mm_shuffle_epi8(p0, spread), _mm_set1_epi32(static_cast<int>(w[i])));
        const __m128i s1 = _mm_madd_epi16(_mm_shuffle_epi8(p1, spread),
                                          _mm_set1_epi32(static_cast<int>(w[i + 1])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4),
                         _mm_packus_epi32(_mm_srli_epi32(s0, 4), _mm_srli_epi32(s1, 4)));
    }
    if (i < count) {
        horizontalScalar(src, x0 + i, w + i, count - i, out + i * 4);
    }
}

void widenSse41(const std::uint8_t* src, int count, std::uint16_t* out) {
    int i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= count; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_unpacklo_epi8(zero, p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4 + 8), _mm_unpackhi_epi8(zero, p));
    }
    if (i < count) {
        widenScalar(src + i * 4, count - i, out + i * 4);
    }
}

void verticalSse41(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                   std::uint16_t* out) {
    const __m128i wa = _mm_set1_epi16(static_cast<short>((4096 - f) << 4));
    const __m128i wb = _mm_set1_epi16(static_cast<short>(f << 4));
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * 4));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4),
                         _mm_add_epi16(_mm_mulhi_epu16(va, wa), _mm_mulhi_epu16(vb, wb)));
    }
    if (i < count) {
        verticalScalar(a + i * 4, b + i * 4, f, count - i, out + i * 4);
    }
}

void verticalNarrowSse41(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                         std::uint8_t* out) {
    const __m128i wa = _mm_set1_epi16(static_cast<short>((4096 - f) << 4));
    const __m128i wb = _mm_set1_epi16(static_cast<short>(f << 4));
    const __m128i half = _mm_set1_epi16(128);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        auto blend = [&](int at) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
            const __m128i v = _mm_add_epi16(_mm_mulhi_epu16(va, wa), _mm_mulhi_epu16(vb, wb));
            return _mm_srli_epi16(_mm_add_epi16(v, half), 8);
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4),
                         _mm_packus_epi16(blend(i * 4), blend(i * 4 + 8)));
    }
    if (i < count) {
        verticalNarrowScalar(a + i * 4, b + i * 4, f, count - i, out + i * 4);
    }
}

void narrowSse41(const std::uint16_t* in, int count, std::uint8_t* out) {
    const __m128i half = _mm_set1_epi16(128);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4 + 8));
        const __m128i r0 = _mm_srli_epi16(_mm_add_epi16(v0, half), 8);
        const __m128i r1 = _mm_srli_epi16(_mm_add_epi16(v1, half), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(r0, r1));
    }
    if (i < count) {
        narrowScalar(in + i * 4, count - i, out + i * 4);
    }
}

// One pixel per step: the three column vectors summed, four curve indices at once.
bool matrixCurveSse41(const std::uint8_t* in, int count, const ColorProgram& p, std::uint8_t* out) {
    std::uint8_t alpha = 255;
    const float* cols = p.columns.data();
    const std::uint8_t* curve = p.curveTable.data();
    const __m128i minBits = _mm_set1_epi32(static_cast<int>(ColorProgram::kCurveMinBits));
    const __m128i maxBits = _mm_set1_epi32(static_cast<int>(ColorProgram::kCurveMaxBits - 1));
    const __m128i magMask = _mm_set1_epi32(0x7fffffff);
    const __m128i half = _mm_set1_epi32(ColorProgram::kCurveHalf);
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* s = in + i * 4;
        alpha &= s[3];
        const __m128 acc = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(cols + (0 * 256 + s[0]) * 4),
                                                 _mm_loadu_ps(cols + (1 * 256 + s[1]) * 4)),
                                      _mm_loadu_ps(cols + (2 * 256 + s[2]) * 4));
        const __m128i bits = _mm_castps_si128(acc);
        const __m128i mag =
            _mm_min_epi32(_mm_max_epi32(_mm_and_si128(bits, magMask), minBits), maxBits);
        const __m128i idx =
            _mm_add_epi32(_mm_srli_epi32(_mm_sub_epi32(mag, minBits), ColorProgram::kCurveShift),
                          _mm_and_si128(_mm_srai_epi32(bits, 31), half));
        const std::uint32_t px =
            static_cast<std::uint32_t>(curve[_mm_extract_epi32(idx, 2)]) |
            (static_cast<std::uint32_t>(curve[_mm_extract_epi32(idx, 1)]) << 8) |
            (static_cast<std::uint32_t>(curve[_mm_cvtsi128_si32(idx)]) << 16) |
            (static_cast<std::uint32_t>(s[3]) << 24);
        std::memcpy(out + i * 4, &px, 4);
    }
    return alpha == 255;
}

// ---- AVX2 (chosen at run time) ---------------------------------------------------------

#define CORVANE_AVX2 __attribute__((target("avx2,fma")))

CORVANE_AVX2 void verticalNarrowAvx2(const std::uint16_t* a, const std::uint16_t* b, int f,
                                     int count, std::uint8_t* out) {
    const __m256i wa = _mm256_set1_epi16(static_cast<short>((4096 - f) << 4));
    const __m256i wb = _mm256_set1_epi16(static_cast<short>(f << 4));
    const __m256i half = _mm256_set1_epi16(128);
    const bool aligned = (reinterpret_cast<std::uintptr_t>(out) & 31) == 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 4));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 4 + 16));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4 + 16));
        const __m256i v0 = _mm256_srli_epi16(
            _mm256_add_epi16(
                _mm256_add_epi16(_mm256_mulhi_epu16(a0, wa), _mm256_mulhi_epu16(b0, wb)), half),
            8);
        const __m256i v1 = _mm256_srli_epi16(
            _mm256_add_epi16(
                _mm256_add_epi16(_mm256_mulhi_epu16(a1, wa), _mm256_mulhi_epu16(b1, wb)), half),
            8);
        // The lane-wise pack interleaves the halves; put them back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xd8);
        if (aligned) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i * 4), packed);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), packed);
        }
    }
    if (i < count) {
        verticalNarrowSse41(a + i * 4, b + i * 4, f, count - i, out + i * 4);
    }
}

// Two 8-byte neighbour pairs, one per 128-bit lane.
CORVANE_AVX2 inline __m256i pixelPair(const std::uint8_t* src, std::int32_t first,
                                      std::int32_t second) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + first * 4))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + second * 4)), 1);
}

CORVANE_AVX2 void horizontalAvx2(const std::uint8_t* src, const std::int32_t* x0,
                                 const std::uint32_t* w, int count, std::uint16_t* out) {
    const __m256i spread = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,
                                            0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    // The four weights spread to (i, i+2) and (i+1, i+3), each across its lane.
    const __m256i even = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
    const __m256i odd = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i four =
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
        // Pixels i and i+2 in one register, i+1 and i+3 in the other, so that the lane-wise
        // pack puts all four back in order.
        const __m256i s02 =
            _mm256_madd_epi16(_mm256_shuffle_epi8(pixelPair(src, x0[i], x0[i + 2]), spread),
                              _mm256_permutevar8x32_epi32(four, even));
        const __m256i s13 =
            _mm256_madd_epi16(_mm256_shuffle_epi8(pixelPair(src, x0[i + 1], x0[i + 3]), spread),
                              _mm256_permutevar8x32_epi32(four, odd));
        const __m256i packed =
            _mm256_packus_epi32(_mm256_srli_epi32(s02, 4), _mm256_srli_epi32(s13, 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), packed);
    }
    if (i < count) {
        horizontalSse41(src, x0 + i, w + i, count - i, out + i * 4);
    }
}

CORVANE_AVX2 void verticalAvx2(const std::uint16_t* a, const std::uint16_t* b, int f, int count,
                               std::uint16_t* out) {
    const __m256i wa = _mm256_set1_epi16(static_cast<short>((4096 - f) << 4));
    const __m256i wb = _mm256_set1_epi16(static_cast<short>(f << 4));
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 4));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + i * 4),
            _mm256_add_epi16(_mm256_mulhi_epu16(va, wa), _mm256_mulhi_epu16(vb, wb)));
    }
    if (i < count) {
        verticalSse41(a + i * 4, b + i * 4, f, count - i, out + i * 4);
    }
}

// ColorProgram::curveIndex of eight values.
CORVANE_AVX2 inline __m256i curveIndex8(__m256 v) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i minBits = _mm256_set1_epi32(static_cast<int>(ColorProgram::kCurveMinBits));
    const __m256i mag = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff)), minBits),
        _mm256_set1_epi32(static_cast<int>(ColorProgram::kCurveMaxBits - 1)));
    const __m256i idx =
        _mm256_srli_epi32(_mm256_sub_epi32(mag, minBits), ColorProgram::kCurveShift);
    return _mm256_add_epi32(idx, _mm256_and_si256(_mm256_srai_epi32(bits, 31),
                                                  _mm256_set1_epi32(ColorProgram::kCurveHalf)));
}

// curveIndex8 where every negative value reads the first entry: as signed integers the
// bits of a negative float are below kCurveMinBits, so one clamp does it.
CORVANE_AVX2 inline __m256i curveIndexNonNegative8(__m256 v) {
    const __m256i minBits = _mm256_set1_epi32(static_cast<int>(ColorProgram::kCurveMinBits));
    const __m256i bits =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_castps_si256(v), minBits),
                         _mm256_set1_epi32(static_cast<int>(ColorProgram::kCurveMaxBits - 1)));
    return _mm256_srli_epi32(_mm256_sub_epi32(bits, minBits), ColorProgram::kCurveShift);
}

template <bool kNegativesAsZero>
CORVANE_AVX2 inline __m256i curveIndexOf8(__m256 v) {
    return kNegativesAsZero ? curveIndexNonNegative8(v) : curveIndex8(v);
}

// The matrix's result of one pixel as (r, g, b, 0), from the column table at the byte
// offsets of its three channels: each byte's column times its linear value, summed in the
// scalar kernel's order, so the bits are the scalar kernel's.
CORVANE_AVX2 inline __m128 matrixAt(const char* cols, std::uint32_t b, std::uint32_t g,
                                    std::uint32_t r) {
    return _mm_add_ps(_mm_add_ps(_mm_loadu_ps(reinterpret_cast<const float*>(cols + b)),
                                 _mm_loadu_ps(reinterpret_cast<const float*>(cols + g))),
                      _mm_loadu_ps(reinterpret_cast<const float*>(cols + r)));
}

// Whether the alpha byte of every lane of an AND of pixels is 255.
CORVANE_AVX2 inline bool allAlpha(__m256i all) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(all, alpha), alpha)) == -1;
}

// One block of the AVX2 matrix kernel: its pixels' column offsets and curve indices.
constexpr int kColourBlock = 128;
struct ColourBlock {
    alignas(32) std::uint32_t offsets[3][kColourBlock];  // bytes into the column table
    alignas(32) std::int32_t indices[kColourBlock * 4];  // r, g, b, unused per pixel
};

// The vector half of a block of `count` pixels (a multiple of eight): copies the pixels to
// `out` (alpha stays; the curve overwrites the rest), ANDs them into `all`, and makes the
// curve indices: the three byte offsets of each pixel with shifts and masks, then the
// column table's sum at them, two pixels at a time.
template <bool kNegativesAsZero>
CORVANE_AVX2 inline void colourIndices(const std::uint8_t* in, int count, const char* cols,
                                       std::uint8_t* out, __m256i& all, ColourBlock& block) {
    const __m256i mask = _mm256_set1_epi32(0xff0);
    for (int k = 0; k < count; k += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 4));
        all = _mm256_and_si256(all, px);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * 4), px);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.offsets[0] + k),
                           _mm256_and_si256(_mm256_slli_epi32(px, 4), mask));
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.offsets[1] + k),
                           _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 4), mask),
                                            _mm256_set1_epi32(256 * 16)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.offsets[2] + k),
                           _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 12), mask),
                                            _mm256_set1_epi32(2 * 256 * 16)));
    }
    const std::uint32_t* ob = block.offsets[0];
    const std::uint32_t* og = block.offsets[1];
    const std::uint32_t* orr = block.offsets[2];
    for (int k = 0; k < count; k += 2) {
        const __m256 v =
            _mm256_insertf128_ps(_mm256_castps128_ps256(matrixAt(cols, ob[k], og[k], orr[k])),
                                 matrixAt(cols, ob[k + 1], og[k + 1], orr[k + 1]), 1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.indices + k * 4),
                           curveIndexOf8<kNegativesAsZero>(v));
    }
}

// The scalar half: the curve table read with plain loads, byte by byte into the copies.
inline void colourLookUp(const ColourBlock& block, int count, const std::uint8_t* curve,
                         std::uint8_t* out) {
    for (int k = 0; k < count; ++k) {
        const std::int32_t* x = block.indices + k * 4;
        std::uint8_t* o = out + k * 4;
        o[0] = curve[x[2]];
        o[1] = curve[x[1]];
        o[2] = curve[x[0]];
    }
}

// Blocks of up to 128 pixels, pipelined: the vector half of one block runs while the plain
// loads of the block before read the curve table, so the two halves, which use different
// parts of the core, overlap. Decoding through the column table with plain loads costs
// fewer cycles than the polynomial, and on processors with slow gathers (AMD's among them)
// far fewer than gathers.
template <bool kNegativesAsZero>
CORVANE_AVX2 bool matrixCurveBlocksAvx2(const std::uint8_t* in, int count, const ColorProgram& p,
                                        std::uint8_t* out) {
    ColourBlock blocks[2];
    const char* cols = reinterpret_cast<const char*>(p.columns.data());
    const std::uint8_t* curve = p.curveTable.data();
    __m256i all = _mm256_set1_epi32(-1);
    const int vectorCount = count & ~7;
    int done = 0;     // pixels whose curve has been read
    int indexed = 0;  // pixels whose indices are made
    int pending = 0;  // of those, in the block not yet read
    int slot = 0;
    while (indexed < vectorCount) {
        const int n = std::min(kColourBlock, vectorCount - indexed);
        colourIndices<kNegativesAsZero>(in + indexed * 4, n, cols, out + indexed * 4, all,
                                        blocks[slot]);
        if (pending > 0) {
            colourLookUp(blocks[1 - slot], pending, curve, out + done * 4);
            done += pending;
        }
        indexed += n;
        pending = n;
        slot = 1 - slot;
    }
    if (pending > 0) {
        colourLookUp(blocks[1 - slot], pending, curve, out + done * 4);
    }
    bool opaque = allAlpha(all);
    if (vectorCount < count) {
        opaque = matrixCurveScalar(in + vectorCount * 4, count - vectorCount, p,
                                   out + vectorCount * 4) &&
                 opaque;
    }
    return opaque;
}

CORVANE_AVX2 bool matrixCurveAvx2(const std::uint8_t* in, int count, const ColorProgram& p,
                                  std::uint8_t* out) {
    return p.negativesAsZero ? matrixCurveBlocksAvx2<true>(in, count, p, out)
                             : matrixCurveBlocksAvx2<false>(in, count, p, out);
}

#define CORVANE_AVX512 __attribute__((target("avx512f,avx2,fma")))

// GCC 12's own AVX-512 headers trip its uninitialised-value check (they start vectors
// undefined on purpose).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

CORVANE_AVX512 inline __m512 decodeBytes16(__m512i bytes) {
    const __m512 x = _mm512_mul_ps(_mm512_cvtepi32_ps(bytes), _mm512_set1_ps(1.0f / 255.0f));
    __m512 p = _mm512_set1_ps(kDecodePolynomial[7]);
    for (int k = 6; k >= 0; --k) {
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(kDecodePolynomial[k]));
    }
    const __m512 toe = _mm512_mul_ps(x, _mm512_set1_ps(1.0f / 12.92f));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(kDecodeToe), _CMP_LE_OQ), p,
                                toe);
}

CORVANE_AVX512 inline __m512i curveIndex16(__m512 v) {
    const __m512i bits = _mm512_castps_si512(v);
    const __m512i minBits = _mm512_set1_epi32(static_cast<int>(ColorProgram::kCurveMinBits));
    const __m512i mag = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff)), minBits),
        _mm512_set1_epi32(static_cast<int>(ColorProgram::kCurveMaxBits - 1)));
    const __m512i idx =
        _mm512_srli_epi32(_mm512_sub_epi32(mag, minBits), ColorProgram::kCurveShift);
    return _mm512_add_epi32(idx, _mm512_and_si512(_mm512_srai_epi32(bits, 31),
                                                  _mm512_set1_epi32(ColorProgram::kCurveHalf)));
}

// The matrix and curve on sixteen pixels at a time: the decode computed and the curve
// gathered, which AVX-512 processors do fast; the same bits as matrixCurveAvx2.
CORVANE_AVX512 bool matrixCurveAvx512(const std::uint8_t* in, int count, const ColorProgram& p,
                                      std::uint8_t* out) {
    __m512i all = _mm512_set1_epi32(-1);
    const float* m = p.matrix.data();
    const int* curveWords = reinterpret_cast<const int*>(p.curveTable.data());
    const __m512i byteMask = _mm512_set1_epi32(0xff);
    const __m512i alphaMask = _mm512_set1_epi32(static_cast<int>(0xff000000u));
    const __m512 m0 = _mm512_set1_ps(m[0]), m1 = _mm512_set1_ps(m[1]), m2 = _mm512_set1_ps(m[2]);
    const __m512 m3 = _mm512_set1_ps(m[3]), m4 = _mm512_set1_ps(m[4]), m5 = _mm512_set1_ps(m[5]);
    const __m512 m6 = _mm512_set1_ps(m[6]), m7 = _mm512_set1_ps(m[7]), m8 = _mm512_set1_ps(m[8]);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i px = _mm512_loadu_si512(in + i * 4);
        all = _mm512_and_si512(all, px);
        const __m512 b = decodeBytes16(_mm512_and_si512(px, byteMask));
        const __m512 g = decodeBytes16(_mm512_and_si512(_mm512_srli_epi32(px, 8), byteMask));
        const __m512 r = decodeBytes16(_mm512_and_si512(_mm512_srli_epi32(px, 16), byteMask));
        const __m512 ro = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(m2, b), _mm512_mul_ps(m1, g)),
                                        _mm512_mul_ps(m0, r));
        const __m512 go = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(m5, b), _mm512_mul_ps(m4, g)),
                                        _mm512_mul_ps(m3, r));
        const __m512 bo = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(m8, b), _mm512_mul_ps(m7, g)),
                                        _mm512_mul_ps(m6, r));
        const __m512i ob =
            _mm512_and_si512(_mm512_i32gather_epi32(curveIndex16(bo), curveWords, 1), byteMask);
        const __m512i og =
            _mm512_and_si512(_mm512_i32gather_epi32(curveIndex16(go), curveWords, 1), byteMask);
        const __m512i orr =
            _mm512_and_si512(_mm512_i32gather_epi32(curveIndex16(ro), curveWords, 1), byteMask);
        const __m512i result = _mm512_or_si512(
            _mm512_or_si512(ob, _mm512_slli_epi32(og, 8)),
            _mm512_or_si512(_mm512_slli_epi32(orr, 16), _mm512_and_si512(px, alphaMask)));
        _mm512_storeu_si512(out + i * 4, result);
    }
    const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xff000000u));
    bool opaque = _mm512_cmpeq_epi32_mask(_mm512_and_si512(all, alpha), alpha) == 0xffff;
    if (i < count) {
        opaque = matrixCurveAvx2(in + i * 4, count - i, p, out + i * 4) && opaque;
    }
    return opaque;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

constexpr Kernels kScalar = {horizontalScalar,     widenScalar,  verticalScalar,
                             verticalNarrowScalar, narrowScalar, perChannelScalar,
                             matrixCurveScalar};
constexpr Kernels kSse41 = {horizontalSse41, widenSse41,       verticalSse41,   verticalNarrowSse41,
                            narrowSse41,     perChannelScalar, matrixCurveSse41};
constexpr Kernels kAvx2 = {horizontalAvx2, widenSse41,       verticalAvx2,   verticalNarrowAvx2,
                           narrowSse41,    perChannelScalar, matrixCurveAvx2};
constexpr Kernels kAvx512 = {horizontalAvx2, widenSse41,       verticalAvx2,     verticalNarrowAvx2,
                             narrowSse41,    perChannelScalar, matrixCurveAvx512};

}  // namespace

bool allOpaque(const std::uint8_t* pixels, int count) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    __m128i all = alpha;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i * 4)));
    }
    bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alpha), alpha)) == 0xffff;
    for (; i < count; ++i) {
        opaque = opaque && pixels[i * 4 + 3] == 255;
    }
    return opaque;
}

void streamRow(const std::uint8_t* in, int count, std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(count) * 4;
    if ((reinterpret_cast<std::uintptr_t>(out) & 15) != 0) {
        std::memcpy(out, in, bytes);
        return;
    }
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
    }
    std::memcpy(out + i, in + i, bytes - i);
}

void storeFence() {
    _mm_sfence();
}

Isa processorIsa() {
    static const Isa isa = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            return __builtin_cpu_supports("avx512f") ? Isa::avx512 : Isa::avx2;
        }
        return Isa::sse41;  // the build's baseline
    }();
    return isa;
}

Isa bestIsa() {
    static const Isa isa = [] {
        const char* cap = std::getenv("CORVANE_KERNELS");
        const std::optional<Isa> named = cap != nullptr ? isaNamed(cap) : std::nullopt;
        return named && *named < processorIsa() ? *named : processorIsa();
    }();
    return isa;
}

Isa usableIsa(Isa isa) {
    return isa <= bestIsa() ? isa : bestIsa();
}

const Kernels& kernelsFor(Isa isa) {
    switch (usableIsa(isa)) {
        case Isa::scalar:
            return kScalar;
        case Isa::sse41:
            return kSse41;
        case Isa::avx2:
            return kAvx2;
        case Isa::avx512:
            return kAvx512;
    }
    return kScalar;
}

const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return "scalar";
        case Isa::sse41:
            return "sse41";
        case Isa::avx2:
            return "avx2";
        case Isa::avx512:
            return "avx512";
    }
    return "?";
}

std::optional<Isa> isaNamed(std::string_view name) {
    for (Isa isa : {Isa::scalar, Isa::sse41, Isa::avx2, Isa::avx512}) {
        if (name == isaName(isa)) {
            return isa;
        }
    }
    return std::nullopt;
}

}  // namespace corvane::image
