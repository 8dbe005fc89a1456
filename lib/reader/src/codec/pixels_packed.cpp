#include "codec/pixels_packed.h"

#include <cstddef>
#include <cstring>

// The vector kernels: SSE2 wherever the compiler targets it (every x86-64
// build), AVX2 where GCC and Clang can compile single functions for it and
// the processor is asked at run time.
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

#include "format/image_record.h"
#include "sys/platform.h"

// Decoder invariants:
//   - cursor and end bound the unread bytes of the window: window.bytes <=
//     cursor <= end == window.bytes + window.held.  Between refills the hot
//     loop works on these two pointers only; window.consumed and
//     window.cursor are brought up to date before a refill and at the end.
//   - A byte is taken only through takeByte, which refills the window when
//     cursor == end.  A successful refill guarantees cursor < end, so the byte
//     after it is real file content; a failed one ends the decoding with
//     readInvalidData.
//   - Nothing is read ahead: a refill happens only when a byte is needed.  A
//     low nibble that is not 8 needs no byte, so a stream whose last pixel is
//     the low nibble of the file's last byte decodes in full.
//   - window.fileOffset + (cursor - window.bytes) is always the file offset of
//     the first byte the code has not used.
//   - A kernel reads no byte at or past its stop, writes only the pixels it
//     decodes, and stops where the scalar loop would: on the first escape or
//     leave, at the window's end or at the image's end.  Which kernel runs
//     changes nothing but the speed.

namespace qvt {

namespace {

enum class PackedMode { byte, highNibble, lowNibble, word };

constexpr uint8_t kRunEscape = 0x7F;      // a count byte and that many words follow
constexpr uint8_t kLiteralEscape = 0x80;  // one word follows
constexpr uint8_t kNibbleEscape = 0x81;   // nibble mode, from the next byte's high nibble
constexpr uint8_t kLeaveNibbles = 8;      // as a low nibble: back to byte mode
constexpr ptrdiff_t kFirstNibbleBytes = 8;  // taken one at a time before a nibble kernel

int signedNibble(uint8_t nibble) { return (nibble & 0x0F) - ((nibble & 0x08) << 1); }

struct PackedReader {
    FILE* file;
    PackedWindow window;
    const uint8_t* cursor;
    const uint8_t* end;

    bool refill() {
        window.cursor = cursor;
        window.consumed = static_cast<uint16_t>(cursor - window.bytes);
        if (refillWindow(file, &window) == 0) return false;
        cursor = window.cursor;
        end = window.bytes + window.held;
        return true;
    }

    // Takes the next byte of the stream into *byte; false when there is none.
    bool takeByte(uint8_t* byte) {
        if (cursor == end && !refill()) return false;
        *byte = *cursor++;
        return true;
    }
};

bool isPlainDifference(uint8_t code) { return static_cast<uint8_t>(code - kRunEscape) > 2; }

// A kernel decodes code bytes from `at` onwards, at most up to `stop`, into
// `out`, and returns where it stopped.  `*previous` is the value before the
// first pixel on entry and the last value written on return.  A kernel of
// plain differences writes one pixel per byte and stops before the first
// escape byte (0x7F, 0x80 or 0x81); a kernel of nibble pairs writes two per
// byte, high nibble first, and stops before the first byte whose low nibble
// leaves nibble mode.
using Kernel = const uint8_t* (*)(const uint8_t* at, const uint8_t* stop, uint16_t* out, uint16_t* previous);

// The reference: one difference at a time.  The vector kernels finish with it
// from the block that holds an escape, or that the stop cuts short.
const uint8_t* decodePlainScalar(const uint8_t* at, const uint8_t* const stop, uint16_t* out, uint16_t* previous) {
    uint16_t value = *previous;
    while (at < stop && isPlainDifference(*at)) {
        value = static_cast<uint16_t>(value + static_cast<int8_t>(*at++));
        *out++ = value;
    }
    *previous = value;
    return at;
}

const uint8_t* decodeNibblePairsScalar(const uint8_t* at, const uint8_t* const stop, uint16_t* out,
                                       uint16_t* previous) {
    uint16_t value = *previous;
    while (at < stop && (*at & 0x0F) != kLeaveNibbles) {
        const uint8_t pair = *at++;
        value = static_cast<uint16_t>(value + signedNibble(pair >> 4));
        *out++ = value;
        value = static_cast<uint16_t>(value + signedNibble(pair & 0x0F));
        *out++ = value;
    }
    *previous = value;
    return at;
}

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
            *previous = plain > 0 ? storeSome(out, pixels, plain)
                                  : static_cast<uint16_t>(_mm_cvtsi128_si32(before));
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
const uint8_t* decodeNibblePairsSse2(const uint8_t* at, const uint8_t* const stop, uint16_t* out,
                                     uint16_t* previous) {
    __m128i running = _mm_set1_epi16(static_cast<short>(*previous));
    while (stop - at >= 8) {
        const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
        const __m128i isLeave = _mm_cmpeq_epi8(_mm_and_si128(codes, _mm_set1_epi8(0x0F)),
                                               _mm_set1_epi8(static_cast<char>(kLeaveNibbles)));
        const unsigned leaves = static_cast<unsigned>(_mm_movemask_epi8(isLeave)) & 0xFF;
        const __m128i before = running;
        const Pixels16 pixels = sumDifferences16(splitNibbles8(codes), &running);
        if (leaves != 0) {
            const int pairs = lowestSetBit(leaves);
            *previous = pairs > 0 ? storeSome(out, pixels, 2 * pairs)
                                  : static_cast<uint16_t>(_mm_cvtsi128_si32(before));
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
                           _mm256_cmpgt_epi32(pairs, _mm256_add_epi32(pairIndex, _mm256_set1_epi32(8))),
                           pixels.second);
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

// The pixels of `record` as one run of `count` words: the lines follow each
// other in the buffer, and the decoder state runs on across line ends.
size_t packedPixelCount(const ImageRecord* record) {
    if (record->nx <= 0 || record->lineCount <= 0) return 0;
    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, 0, &layout)) return 0;
    return layout.pixelCount;
}

// The decoder's state between two runs of pixels: it carries on from one
// line into the next, and from one call into the next.
struct PackedState {
    PackedMode mode = PackedMode::byte;
    uint16_t previous = 0;
    uint8_t current = 0;  // the code byte whose nibbles are being read
    uint8_t run = 0;      // literal words still to come; 0 after a count of 0 means 256
};

// Decodes the next `count` pixels into `pixels`; false when the data end
// early (the pixels decoded so far are written).
template <Kernel decodePlain, Kernel decodeNibblePairs>
bool decodePackedRun(PackedReader& reader, PackedState* state, uint16_t* pixels, size_t count) {
    PackedMode mode = state->mode;
    uint16_t previous = state->previous;
    uint8_t current = state->current;
    uint8_t run = state->run;
    for (size_t i = 0; i < count; ++i) {
        switch (mode) {
            case PackedMode::lowNibble: {
                const uint8_t low = current & 0x0F;
                if (low != kLeaveNibbles) {
                    previous = static_cast<uint16_t>(previous + signedNibble(low));
                    mode = PackedMode::highNibble;
                    break;
                }
                mode = PackedMode::byte;
                if (!reader.takeByte(&current)) return false;
                goto byteCode;
            }
            case PackedMode::highNibble: {
                // Whole bytes of two differences, as long as the window has
                // them, two pixels are still to come and no low nibble leaves
                // nibble mode.
                const size_t inWindow = static_cast<size_t>(reader.end - reader.cursor);
                const size_t pairs = (count - i) / 2;
                const uint8_t* const start = reader.cursor;
                const uint8_t* const stop = start + (pairs < inWindow ? pairs : inWindow);
                // Most runs of nibbles are short: their first bytes one at a
                // time, the kernel only for a run that goes on.
                const uint8_t* const firstStop = stop - start > kFirstNibbleBytes ? start + kFirstNibbleBytes : stop;
                reader.cursor = decodeNibblePairsScalar(start, firstStop, pixels + i, &previous);
                if (reader.cursor == firstStop && firstStop != stop)
                    reader.cursor = decodeNibblePairs(reader.cursor, stop, pixels + i + 2 * kFirstNibbleBytes, &previous);
                i += 2 * static_cast<size_t>(reader.cursor - start);
                if (i == count) goto finished;
            }
                if (!reader.takeByte(&current)) return false;
                previous = static_cast<uint16_t>(previous + signedNibble(current >> 4));
                mode = PackedMode::lowNibble;
                break;
            case PackedMode::byte: {
                // Plain differences straight from the window, up to the
                // first escape, the window's end or the image's end.
                const size_t inWindow = static_cast<size_t>(reader.end - reader.cursor);
                const uint8_t* const start = reader.cursor;
                const uint8_t* const stop = start + (count - i < inWindow ? count - i : inWindow);
                reader.cursor = decodePlain(start, stop, pixels + i, &previous);
                i += static_cast<size_t>(reader.cursor - start);
                if (i == count) goto finished;
                if (!reader.takeByte(&current)) return false;
            }
            byteCode:
                if (current == kLiteralEscape) {
                    run = 1;
                    goto literalWord;
                }
                if (current == kRunEscape) {
                    if (!reader.takeByte(&run)) return false;
                    goto literalWord;
                }
                if (current == kNibbleEscape) {
                    if (!reader.takeByte(&current)) return false;
                    previous = static_cast<uint16_t>(previous + signedNibble(current >> 4));
                    mode = PackedMode::lowNibble;
                    break;
                }
                previous = static_cast<uint16_t>(previous + static_cast<int8_t>(current));
                break;
            case PackedMode::word:
            literalWord: {
                // Two takes, so a word whose low byte ends a window gets its
                // high byte from the next one.
                uint8_t low;
                uint8_t high;
                if (!reader.takeByte(&low) || !reader.takeByte(&high)) return false;
                previous = static_cast<uint16_t>(low | high << 8);
                --run;
                mode = run == 0 ? PackedMode::byte : PackedMode::word;
                break;
            }
        }
        pixels[i] = previous;
    }

finished:
    state->mode = mode;
    state->previous = previous;
    state->current = current;
    state->run = run;
    return true;
}

// Reads the two size bytes, passes over the block they size, and fills the
// first window: at least one byte must follow the block, even for an empty
// image.
bool startPacked(FILE* file, PackedReader* reader) {
    uint8_t sizeBytes[2];
    if (fread(sizeBytes, 1, 2, file) != 2) return false;
    // At most 255 * 255 bytes, so the seek offset cannot overflow.
    const int64_t skipped = static_cast<int64_t>(sizeBytes[0]) * sizeBytes[1];
    if (!seekFile(file, skipped, SEEK_CUR)) return false;
    reader->file = file;
    reader->window.held = 0;
    reader->window.consumed = 0;
    reader->window.cursor = reader->window.bytes;
    if (refillWindow(file, &reader->window) == 0) return false;
    reader->cursor = reader->window.cursor;
    reader->end = reader->window.bytes + reader->window.held;
    return true;
}

// Leaves the stream on the first byte the code did not use; the window
// usually read past it into the attribute blocks.
bool finishPacked(FILE* file, const PackedReader& reader) {
    const int64_t used = reader.cursor - reader.window.bytes;
    return seekFile(file, reader.window.fileOffset + used, SEEK_SET);
}

}  // namespace

uint16_t refillWindow(FILE* file, PackedWindow* window) {
    const int64_t before = tellFile(file);
    window->fileOffset = before;
    if (before < 0) return 0;
    const size_t got = fread(window->bytes, 1, kPackedWindowBytes, file);
    const int64_t after = tellFile(file);
    if (got == 0 || after < before) return 0;
    // The stream's offsets say how far the read went; never trust more bytes
    // than fread stored.
    const int64_t moved = after - before;
    const uint16_t held =
        static_cast<uint16_t>(moved < static_cast<int64_t>(got) ? moved : static_cast<int64_t>(got));
    if (held == 0) return 0;
    window->held = held;
    window->consumed = 0;
    window->cursor = window->bytes;
    return held;
}

bool packedKernelAvailable(PackedKernel kernel) {
    switch (kernel) {
        case PackedKernel::scalar:
            return true;
        case PackedKernel::sse2:
#if defined(QVT_PACKED_SSE2)
            return true;
#else
            return false;
#endif
        case PackedKernel::avx2:
#if defined(QVT_PACKED_AVX2)
            return processorHasAvx2();
#else
            return false;
#endif
    }
    return false;
}

PackedKernel bestPackedKernel() {
    if (packedKernelAvailable(PackedKernel::avx2)) return PackedKernel::avx2;
    if (packedKernelAvailable(PackedKernel::sse2)) return PackedKernel::sse2;
    return PackedKernel::scalar;
}

namespace {

template <Kernel decodePlain, Kernel decodeNibblePairs>
ReadResult readPacked(FILE* file, ImageRecord* record) {
    const size_t count = packedPixelCount(record);
    uint16_t* pixels = record->wordPixels;
    if (count > 0 && pixels == nullptr) return readInvalidData;
    PackedReader reader;
    PackedState state;
    if (!startPacked(file, &reader) || !decodePackedRun<decodePlain, decodeNibblePairs>(reader, &state, pixels, count) ||
        !finishPacked(file, reader))
        return readInvalidData;
    return readOk;
}

template <Kernel decodePlain, Kernel decodeNibblePairs>
ReadResult readPackedByLine(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LinePlacer place,
                            LineVisitor visit, void* context) {
    PackedReader reader;
    PackedState state;
    if (!startPacked(file, &reader)) return readInvalidData;
    if (nx > 0) {
        for (int32_t line = 0; line < lineCount; ++line) {
            uint16_t* into = place != nullptr ? place(context, line) : nullptr;
            if (into == nullptr) into = lineBuffer;
            if (!decodePackedRun<decodePlain, decodeNibblePairs>(reader, &state, into, static_cast<size_t>(nx)))
                return readInvalidData;
            if (visit != nullptr) visit(context, line, into);
        }
    }
    return finishPacked(file, reader) ? readOk : readInvalidData;
}

}  // namespace

ReadResult readPackedPixels(FILE* file, ImageRecord* record) {
    return readPackedPixels(file, record, bestPackedKernel());
}

ReadResult readPackedPixels(FILE* file, ImageRecord* record, PackedKernel kernel) {
    if (!packedKernelAvailable(kernel)) kernel = PackedKernel::scalar;
    switch (kernel) {
#if defined(QVT_PACKED_AVX2)
        case PackedKernel::avx2:
            return readPacked<decodePlainAvx2, decodeNibblePairsAvx2>(file, record);
#endif
#if defined(QVT_PACKED_SSE2)
        case PackedKernel::sse2:
            return readPacked<decodePlainSse2, decodeNibblePairsSse2>(file, record);
#endif
        default:
            return readPacked<decodePlainScalar, decodeNibblePairsScalar>(file, record);
    }
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context) {
    return readPackedLines(file, nx, lineCount, lineBuffer, visit, context, bestPackedKernel());
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context, PackedKernel kernel) {
    return readPackedLines(file, nx, lineCount, lineBuffer, nullptr, visit, context, kernel);
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LinePlacer place,
                           LineVisitor visit, void* context, PackedKernel kernel) {
    if (!packedKernelAvailable(kernel)) kernel = PackedKernel::scalar;
    switch (kernel) {
#if defined(QVT_PACKED_AVX2)
        case PackedKernel::avx2:
            return readPackedByLine<decodePlainAvx2, decodeNibblePairsAvx2>(file, nx, lineCount, lineBuffer, place, visit,
                                                                            context);
#endif
#if defined(QVT_PACKED_SSE2)
        case PackedKernel::sse2:
            return readPackedByLine<decodePlainSse2, decodeNibblePairsSse2>(file, nx, lineCount, lineBuffer, place, visit,
                                                                            context);
#endif
        default:
            return readPackedByLine<decodePlainScalar, decodeNibblePairsScalar>(file, nx, lineCount, lineBuffer, place,
                                                                                visit, context);
    }
}

}  // namespace qvt
