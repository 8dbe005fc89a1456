// The vector kernels of the packed decoder: SSE2 wherever the compiler
// targets it (every x86-64 build), AVX2 where GCC and Clang can compile
// single functions for it and the processor is asked at run time.  Each
// gives the same pixels, result and stream position as the scalar kernels
// of packed_decoder.h, for every input.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QVT_PACKED_SSE2 1
#include <emmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>  // _BitScanForward
#endif
#endif
#if defined(QVT_PACKED_SSE2) && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QVT_PACKED_AVX2 1
#include <immintrin.h>
#define QVT_AVX2_FUNCTION __attribute__((target("avx2")))
#endif

#include "codec/pixels_packed_x86.h"

#if defined(QVT_PACKED_SSE2)
#include <cstring>

#include "codec/packed_decoder.h"
#endif

namespace qvt {

namespace {

#if defined(QVT_PACKED_SSE2)

// The vector kernels share one scheme.  A block of code bytes is taken only
// when it lies wholly before the stop.  Its differences are widened to 16
// bits with their sign and summed up lane by lane, so that lane k holds the
// sum of differences 0 .. k, and all of that is added to `running`, a
// register with the value before the block in every lane.  The running value
// then moves on by the block's total, the last lane broadcast: one add per
// block on the chain from block to block.  The sums wrap like the 16-bit
// values do.  A block with an escape is decoded all the same, and only the
// pixels before its first escape are written out.  The scalar loop finishes
// what is left before the stop when it is closer than a block.  Nibble pairs
// go the same way once each byte is split into its two signed nibbles, high
// then low, as if they were two plain differences; a low nibble of 8 is their
// escape.

// The index of the lowest set bit of a mask that is not 0.
int lowestSetBit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward(&index, mask);
    return static_cast<int>(index);
#else
    return __builtin_ctz(mask);
#endif
}

// Every byte of `codes` that is 0x7F, 0x80 or 0x81 as a set bit.
unsigned escapeMask16(__m128i codes) {
    const __m128i fromEscape = _mm_sub_epi8(codes, _mm_set1_epi8(static_cast<char>(kRunEscape)));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(fromEscape, _mm_set1_epi8(2)), fromEscape)));
}

// Lane 7 of x in all eight lanes.
__m128i lastWord(__m128i x) {
    const __m128i high = _mm_shufflehi_epi16(x, 0xFF);
    return _mm_unpackhi_epi64(high, high);
}

// Lane k becomes the sum of lanes 0 .. k.
__m128i prefixSum8(__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// The sixteen pixels of sixteen signed differences, from the value in every
// lane of *running, which moves on past them.
struct Pixels16 {
    __m128i first;
    __m128i second;
};

Pixels16 sumDifferences16(__m128i differences, __m128i* running) {
    // unpack puts each byte in the high half of a lane; the shift brings it
    // down with its sign.
    const __m128i low = prefixSum8(_mm_srai_epi16(_mm_unpacklo_epi8(differences, differences), 8));
    const __m128i high = prefixSum8(_mm_srai_epi16(_mm_unpackhi_epi8(differences, differences), 8));
    const __m128i afterFirst = _mm_add_epi16(*running, lastWord(low));
    const Pixels16 pixels = {_mm_add_epi16(low, *running), _mm_add_epi16(high, afterFirst)};
    *running = _mm_add_epi16(afterFirst, lastWord(high));
    return pixels;
}

// Writes the first `count` (below 16) of `pixels`; returns the last of them.
uint16_t storeSome(uint16_t* out, const Pixels16& pixels, int count) {
    alignas(16) uint16_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), pixels.first);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8), pixels.second);
    std::memcpy(out, lanes, static_cast<size_t>(count) * sizeof(uint16_t));
    return lanes[count - 1];
}

// Sixteen code bytes at a time.
const uint8_t* decodePlainSse2(const uint8_t* at, const uint8_t* const stop, uint16_t* out, uint16_t* previous) {
    __m128i running = _mm_set1_epi16(static_cast<short>(*previous));
    while (stop - at >= 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const unsigned escapes = escapeMask16(codes);
        const __m128i before = running;
        const Pixels16 pixels = sumDifferences16(codes, &running);
        if (escapes != 0) {
            const int plain = lowestSetBit(escapes);
            *previous = plain > 0 ? storeSome(out, pixels, plain) : static_cast<uint16_t>(_mm_cvtsi128_si32(before));
            return at + plain;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pixels.first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), pixels.second);
        at += 16;
        out += 16;
    }
    *previous = static_cast<uint16_t>(_mm_cvtsi128_si32(running));
    return decodePlainScalar(at, stop, out, previous);
}

// The signed high nibble and the signed low nibble of each of the eight low
// bytes of `codes`, interleaved: sixteen differences in pixel order.
__m128i splitNibbles8(__m128i codes) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i sign = _mm_set1_epi8(8);
    const __m128i high = _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(_mm_srli_epi16(codes, 4), mask), sign), sign);
    const __m128i low = _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(codes, mask), sign), sign);
    return _mm_unpacklo_epi8(high, low);
}

// Eight nibble bytes, sixteen pixels, at a time.
const uint8_t* decodeNibblePairsSse2(const uint8_t* at, const uint8_t* const stop, uint16_t* out, uint16_t* previous) {
    __m128i running = _mm_set1_epi16(static_cast<short>(*previous));
    while (stop - at >= 8) {
        const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
        const __m128i isLeave =
            _mm_cmpeq_epi8(_mm_and_si128(codes, _mm_set1_epi8(0x0F)), _mm_set1_epi8(static_cast<char>(kLeaveNibbles)));
        const unsigned leaves = static_cast<unsigned>(_mm_movemask_epi8(isLeave)) & 0xFF;
        const __m128i before = running;
        const Pixels16 pixels = sumDifferences16(splitNibbles8(codes), &running);
        if (leaves != 0) {
            const int pairs = lowestSetBit(leaves);
            *previous =
                pairs > 0 ? storeSome(out, pixels, 2 * pairs) : static_cast<uint16_t>(_mm_cvtsi128_si32(before));
            return at + pairs;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pixels.first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), pixels.second);
        at += 8;
        out += 16;
    }
    *previous = static_cast<uint16_t>(_mm_cvtsi128_si32(running));
    return decodeNibblePairsScalar(at, stop, out, previous);
}

// The scan's kernels: a block's differences summed with _mm_sad_epu8 (whose
// bytes are unsigned, so each difference is biased first and the bias taken
// off at the end), nothing written.  A block with an escape is left to the
// scalar loop.  Within one window the sums stay far inside 32 bits.

// The two 64-bit lanes of sums of absolute differences, added.
unsigned sumOfLanes(__m128i sums) {
    return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

const uint8_t* sumPlainSse2(const uint8_t* at, const uint8_t* const stop, uint16_t*, uint16_t* previous) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));  // a difference d as d + 128
    __m128i sums = zero;
    unsigned blocks = 0;
    while (stop - at >= 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        if (escapeMask16(codes) != 0) break;
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_xor_si128(codes, bias), zero));
        ++blocks;
        at += 16;
    }
    *previous = static_cast<uint16_t>(*previous + sumOfLanes(sums) - blocks * 16 * 128);
    return sumPlainScalar(at, stop, nullptr, previous);
}

const uint8_t* sumNibblePairsSse2(const uint8_t* at, const uint8_t* const stop, uint16_t*, uint16_t* previous) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x88));  // both nibbles n as n + 8 (mod 16)
    const __m128i leave = _mm_set1_epi8(static_cast<char>(kLeaveNibbles));
    __m128i sums = zero;
    unsigned blocks = 0;
    while (stop - at >= 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(codes, mask), leave)) != 0) break;
        const __m128i biased = _mm_xor_si128(codes, bias);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(biased, 4), mask);
        const __m128i low = _mm_and_si128(biased, mask);
        sums = _mm_add_epi64(sums, _mm_add_epi64(_mm_sad_epu8(high, zero), _mm_sad_epu8(low, zero)));
        ++blocks;
        at += 16;
    }
    *previous = static_cast<uint16_t>(*previous + sumOfLanes(sums) - blocks * 16 * 2 * 8);
    return sumNibblePairsScalar(at, stop, nullptr, previous);
}

#endif

#if defined(QVT_PACKED_AVX2)

// Lane 15 of x in all sixteen lanes.
QVT_AVX2_FUNCTION __m256i lastWord(__m256i x) {
    return _mm256_permute4x64_epi64(_mm256_shufflehi_epi16(x, 0xFF), 0xFF);
}

// Lane k becomes the sum of lanes 0 .. k: each 128-bit half is summed up on
// its own, then the upper half gets the lower half's total (lane 7).
QVT_AVX2_FUNCTION __m256i prefixSum16(__m256i x) {
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
    const __m256i lowTotal = _mm256_permute4x64_epi64(_mm256_shufflehi_epi16(x, 0xFF), 0x55);
    return _mm256_add_epi16(x, _mm256_blend_epi32(_mm256_setzero_si256(), lowTotal, 0xF0));
}

// The thirty-two pixels of two times sixteen signed differences, from the
// value in every lane of *running, which moves on past them.
struct Pixels32 {
    __m256i first;
    __m256i second;
};

QVT_AVX2_FUNCTION Pixels32 sumDifferences32(__m128i firstDifferences, __m128i secondDifferences, __m256i* running) {
    const __m256i low = prefixSum16(_mm256_cvtepi8_epi16(firstDifferences));
    const __m256i high = prefixSum16(_mm256_cvtepi8_epi16(secondDifferences));
    const __m256i afterFirst = _mm256_add_epi16(*running, lastWord(low));
    const Pixels32 pixels = {_mm256_add_epi16(low, *running), _mm256_add_epi16(high, afterFirst)};
    *running = _mm256_add_epi16(afterFirst, lastWord(high));
    return pixels;
}

// Writes the first `count` (below 32) of `pixels` and nothing after them:
// the pairs with masked stores, an odd last one on its own.  Returns the
// last of them.
QVT_AVX2_FUNCTION uint16_t storeSome(uint16_t* out, const Pixels32& pixels, int count) {
    alignas(32) uint16_t lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), pixels.first);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 16), pixels.second);
    const __m256i pairs = _mm256_set1_epi32(count / 2);
    const __m256i pairIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(out), _mm256_cmpgt_epi32(pairs, pairIndex), pixels.first);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(out + 16),
                           _mm256_cmpgt_epi32(pairs, _mm256_add_epi32(pairIndex, _mm256_set1_epi32(8))), pixels.second);
    out[count - 1] = lanes[count - 1];
    return lanes[count - 1];
}

// Thirty-two code bytes at a time.
QVT_AVX2_FUNCTION const uint8_t* decodePlainAvx2(const uint8_t* at, const uint8_t* const stop, uint16_t* out,
                                                 uint16_t* previous) {
    const __m256i firstEscape = _mm256_set1_epi8(static_cast<char>(kRunEscape));
    const __m256i escapeSpan = _mm256_set1_epi8(2);
    __m256i running = _mm256_set1_epi16(static_cast<short>(*previous));
    while (stop - at >= 32) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i fromEscape = _mm256_sub_epi8(codes, firstEscape);
        const unsigned escapes = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(fromEscape, escapeSpan), fromEscape)));
        const __m256i before = running;
        const Pixels32 pixels = sumDifferences32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)), &running);
        if (escapes != 0) {
            const int plain = lowestSetBit(escapes);
            *previous = plain > 0 ? storeSome(out, pixels, plain)
                                  : static_cast<uint16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(before)));
            return at + plain;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels.first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), pixels.second);
        at += 32;
        out += 32;
    }
    *previous = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(running)));
    return decodePlainScalar(at, stop, out, previous);
}

// Sixteen nibble bytes, thirty-two pixels, at a time.
QVT_AVX2_FUNCTION const uint8_t* decodeNibblePairsAvx2(const uint8_t* at, const uint8_t* const stop, uint16_t* out,
                                                       uint16_t* previous) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i sign = _mm_set1_epi8(8);
    __m256i running = _mm256_set1_epi16(static_cast<short>(*previous));
    while (stop - at >= 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i lowNibbles = _mm_and_si128(codes, mask);
        const unsigned leaves = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lowNibbles, sign)));
        const __m128i high = _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(_mm_srli_epi16(codes, 4), mask), sign), sign);
        const __m128i low = _mm_sub_epi8(_mm_xor_si128(lowNibbles, sign), sign);
        const __m256i before = running;
        const Pixels32 pixels = sumDifferences32(_mm_unpacklo_epi8(high, low), _mm_unpackhi_epi8(high, low), &running);
        if (leaves != 0) {
            const int pairs = lowestSetBit(leaves);
            *previous = pairs > 0 ? storeSome(out, pixels, 2 * pairs)
                                  : static_cast<uint16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(before)));
            return at + pairs;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels.first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), pixels.second);
        at += 16;
        out += 32;
    }
    *previous = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(running)));
    return decodeNibblePairsScalar(at, stop, out, previous);
}

bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

#endif

}  // namespace

const PackedDecoders* x86PackedDecoders(PackedKernel kernel) {
#if defined(QVT_PACKED_AVX2)
    static constexpr PackedDecoders kAvx2 =
        decodersWith<decodePlainAvx2, decodeNibblePairsAvx2, sumPlainSse2, sumNibblePairsSse2>();
    if (kernel == PackedKernel::avx2) return processorHasAvx2() ? &kAvx2 : nullptr;
#endif
#if defined(QVT_PACKED_SSE2)
    static constexpr PackedDecoders kSse2 =
        decodersWith<decodePlainSse2, decodeNibblePairsSse2, sumPlainSse2, sumNibblePairsSse2>();
    if (kernel == PackedKernel::sse2) return &kSse2;
#endif
    (void)kernel;
    return nullptr;
}

}  // namespace qvt
