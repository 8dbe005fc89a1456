#include "pixels_packed.h"

#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "image_record.h"
#include "platform.h"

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

namespace qvt {

namespace {

enum class PackedMode { byte, highNibble, lowNibble, word };

constexpr uint8_t kRunEscape = 0x7F;      // a count byte and that many words follow
constexpr uint8_t kLiteralEscape = 0x80;  // one word follows
constexpr uint8_t kNibbleEscape = 0x81;   // nibble mode, from the next byte's high nibble
constexpr uint8_t kLeaveNibbles = 8;      // as a low nibble: back to byte mode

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

// Decodes plain byte differences from `at` onwards, at most up to `stop`,
// into `out`, and stops before the first escape byte (0x7F, 0x80 or 0x81).
// `*previous` is the value before the first difference on entry and the
// last value written on return.  Returns where it stopped.
const uint8_t* decodePlainDifferences(const uint8_t* at, const uint8_t* const stop, uint16_t* out,
                                      uint16_t* previous) {
    uint16_t value = *previous;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen differences at a time while none of them is an escape: widened
    // to 16 bits with their sign, summed up within each half, each half
    // shifted by the value before it.  The sums wrap like the 16-bit values.
    const __m128i firstEscape = _mm_set1_epi8(static_cast<char>(kRunEscape));
    const __m128i escapeSpan = _mm_set1_epi8(2);
    while (stop - at >= 16) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i fromEscape = _mm_sub_epi8(codes, firstEscape);
        const __m128i isEscape = _mm_cmpeq_epi8(_mm_min_epu8(fromEscape, escapeSpan), fromEscape);
        if (_mm_movemask_epi8(isEscape) != 0) break;
        __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(codes, codes), 8);
        __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(codes, codes), 8);
        low = _mm_add_epi16(low, _mm_slli_si128(low, 2));
        high = _mm_add_epi16(high, _mm_slli_si128(high, 2));
        low = _mm_add_epi16(low, _mm_slli_si128(low, 4));
        high = _mm_add_epi16(high, _mm_slli_si128(high, 4));
        low = _mm_add_epi16(low, _mm_slli_si128(low, 8));
        high = _mm_add_epi16(high, _mm_slli_si128(high, 8));
        low = _mm_add_epi16(low, _mm_set1_epi16(static_cast<short>(value)));
        const __m128i lastOfLow = _mm_shufflehi_epi16(low, 0xFF);
        high = _mm_add_epi16(high, _mm_unpackhi_epi64(lastOfLow, lastOfLow));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), high);
        value = static_cast<uint16_t>(_mm_extract_epi16(high, 7));
        at += 16;
        out += 16;
    }
#endif
    while (at < stop && static_cast<uint8_t>(*at - kRunEscape) > 2) {
        value = static_cast<uint16_t>(value + static_cast<int8_t>(*at++));
        *out++ = value;
    }
    *previous = value;
    return at;
}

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
            case PackedMode::highNibble:
                // Whole bytes of two differences, as long as the window has
                // them and no low nibble leaves nibble mode.
                while (count - i >= 2 && reader.cursor < reader.end && (*reader.cursor & 0x0F) != kLeaveNibbles) {
                    const uint8_t pair = *reader.cursor++;
                    previous = static_cast<uint16_t>(previous + signedNibble(pair >> 4));
                    pixels[i++] = previous;
                    previous = static_cast<uint16_t>(previous + signedNibble(pair & 0x0F));
                    pixels[i++] = previous;
                }
                if (i == count) goto finished;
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
                reader.cursor = decodePlainDifferences(start, stop, pixels + i, &previous);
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

ReadResult readPackedPixels(FILE* file, ImageRecord* record) {
    const size_t count = packedPixelCount(record);
    uint16_t* pixels = record->wordPixels;
    if (count > 0 && pixels == nullptr) return readInvalidData;
    PackedReader reader;
    PackedState state;
    if (!startPacked(file, &reader) || !decodePackedRun(reader, &state, pixels, count) || !finishPacked(file, reader))
        return readInvalidData;
    return readOk;
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context) {
    PackedReader reader;
    PackedState state;
    if (!startPacked(file, &reader)) return readInvalidData;
    if (nx > 0) {
        for (int32_t line = 0; line < lineCount; ++line) {
            if (!decodePackedRun(reader, &state, lineBuffer, static_cast<size_t>(nx))) return readInvalidData;
            if (visit != nullptr) visit(context, line, lineBuffer);
        }
    }
    return finishPacked(file, reader) ? readOk : readInvalidData;
}

}  // namespace qvt
