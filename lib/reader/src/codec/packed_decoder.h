// The packed decoder's loop, templated on its kernels, for the two files
// that instantiate it: pixels_packed.cpp with the scalar kernels and
// pixels_packed_x86.cpp with the SSE2 and AVX2 ones.  Each instantiation
// lives in the same file as its kernels, so that the compiler can inline
// them into the loop.  Nothing here is for any other file.
#ifndef QVT_READER_CODEC_PACKED_DECODER_H
#define QVT_READER_CODEC_PACKED_DECODER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/pixels_packed.h"
#include "codec/pixels_packed_x86.h"
#include "format/image_record.h"
#include "output/stop_check.h"
#include "sys/byte_source.h"
#include "tunables.h"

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
//   - A scan (the kStore = false instantiations) takes the same bytes in the
//     same states as a decoding does, and keeps only the running value: its
//     kernels sum a block's differences instead of writing each pixel.
//   - A kernel reads no byte at or past its stop, writes only the pixels it
//     decodes, and stops where the scalar loop would: on the first escape or
//     leave, at the window's end or at the image's end.  Which kernel runs
//     changes nothing but the speed.

namespace qvt {

// Internal linkage, as in a file of its own: each including file gets its
// own copy, instantiated with its own kernels.
namespace {

enum class PackedMode { byte, highNibble, lowNibble, word };

constexpr uint8_t kRunEscape = 0x7F;        // a count byte and that many words follow
constexpr uint8_t kLiteralEscape = 0x80;    // one word follows
constexpr uint8_t kNibbleEscape = 0x81;     // nibble mode, from the next byte's high nibble
constexpr uint8_t kLeaveNibbles = 8;        // as a low nibble: back to byte mode
constexpr ptrdiff_t kFirstNibbleBytes = 8;  // taken one at a time before a nibble kernel

int signedNibble(uint8_t nibble) { return (nibble & 0x0F) - ((nibble & 0x08) << 1); }

struct PackedReader {
    SourceReader* input;
    PackedWindow window;
    const uint8_t* cursor;
    const uint8_t* end;

    bool refill() {
        window.cursor = cursor;
        window.consumed = static_cast<uint16_t>(cursor - window.bytes);
        if (refillWindow(input, &window) == 0) return false;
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

    // The offset of the first byte the code has not taken.
    int64_t offset() const { return window.fileOffset + (cursor - window.bytes); }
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

// The scan's kernels: where the decoding ones would stop, with the value
// they would leave, and nothing written (`out` is not used).
const uint8_t* sumPlainScalar(const uint8_t* at, const uint8_t* const stop, uint16_t*, uint16_t* previous) {
    unsigned value = *previous;
    while (at < stop && isPlainDifference(*at)) value += static_cast<unsigned>(static_cast<int8_t>(*at++));
    *previous = static_cast<uint16_t>(value);
    return at;
}

const uint8_t* sumNibblePairsScalar(const uint8_t* at, const uint8_t* const stop, uint16_t*, uint16_t* previous) {
    unsigned value = *previous;
    while (at < stop && (*at & 0x0F) != kLeaveNibbles) {
        const uint8_t pair = *at++;
        value += static_cast<unsigned>(signedNibble(pair >> 4) + signedNibble(pair & 0x0F));
    }
    *previous = static_cast<uint16_t>(value);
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

PackedResume resumeOf(const PackedReader& reader, const PackedState& state) {
    return {reader.offset(), state.previous, static_cast<uint8_t>(state.mode), state.current, state.run};
}

PackedState stateOf(const PackedResume& resume) {
    PackedState state;
    state.mode = static_cast<PackedMode>(resume.mode & 3);
    state.previous = resume.previous;
    state.current = resume.current;
    state.run = resume.run;
    return state;
}

// Where pixel i goes; null for a scan, which writes none.
template <bool kStore>
uint16_t* pixelAt(uint16_t* pixels, size_t i) {
    if constexpr (kStore) return pixels + i;
    return nullptr;
}

// Decodes the next `count` pixels into `pixels`; false when the data end
// early (the pixels decoded so far are written).  Without kStore, takes the
// same bytes and writes nothing (`pixels` is not used).
template <Kernel decodePlain, Kernel decodeNibblePairs, bool kStore = true>
bool decodePackedRun(PackedReader& reader, PackedState* state, uint16_t* pixels, size_t count) {
    constexpr Kernel nibblePairsOneByOne = kStore ? decodeNibblePairsScalar : sumNibblePairsScalar;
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
                reader.cursor = nibblePairsOneByOne(start, firstStop, pixelAt<kStore>(pixels, i), &previous);
                if (reader.cursor == firstStop && firstStop != stop)
                    reader.cursor = decodeNibblePairs(reader.cursor, stop,
                                                      pixelAt<kStore>(pixels, i + 2 * kFirstNibbleBytes), &previous);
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
                reader.cursor = decodePlain(start, stop, pixelAt<kStore>(pixels, i), &previous);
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
            literalWord : {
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
        if constexpr (kStore) pixels[i] = previous;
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
bool startPacked(SourceReader* input, PackedReader* reader) {
    uint8_t sizeBytes[2];
    if (readBytes(input, sizeBytes, 2) != 2) return false;
    // At most 255 * 255 bytes, so the offset cannot overflow.
    const int64_t skipped = static_cast<int64_t>(sizeBytes[0]) * sizeBytes[1];
    if (!seekTo(input, positionOf(*input) + skipped)) return false;
    reader->input = input;
    reader->window.held = 0;
    reader->window.consumed = 0;
    reader->window.cursor = reader->window.bytes;
    if (refillWindow(input, &reader->window) == 0) return false;
    reader->cursor = reader->window.cursor;
    reader->end = reader->window.bytes + reader->window.held;
    return true;
}

// The reader at a plane's start, with nothing read yet: the first byte the
// plane takes is read when it is needed (a plane may need none, its one
// pixel the low nibble of the byte before it).
bool startPackedAt(SourceReader* input, const PackedResume& from, PackedReader* reader) {
    if (!seekTo(input, from.offset)) return false;
    reader->input = input;
    reader->window.held = 0;
    reader->window.consumed = 0;
    reader->window.cursor = reader->window.bytes;
    reader->window.fileOffset = from.offset;
    reader->cursor = reader->window.bytes;
    reader->end = reader->window.bytes;
    return true;
}

// Leaves the reader on the first byte the code did not use; the window
// usually read past it into the attribute blocks.
bool finishPacked(SourceReader* input, const PackedReader& reader) { return seekTo(input, reader.offset()); }

template <Kernel decodePlain, Kernel decodeNibblePairs>
ReadResult readPacked(SourceReader* input, ImageRecord* record, const StopCheck& stop) {
    const size_t count = packedPixelCount(record);
    uint16_t* pixels = record->wordPixels;
    if (count > 0 && pixels == nullptr) return readInvalidData;
    PackedReader reader;
    PackedState state;
    if (!startPacked(input, &reader)) return readInvalidData;
    // One run, or runs between which the host is asked; the code's state
    // goes on from one run to the next.
    const size_t piece = stop.keepGoing != nullptr ? kStopCheckBytes / sizeof(uint16_t) : count;
    for (size_t done = 0; done < count;) {
        if (stopAsked(stop)) return readStopped;
        const size_t run = std::min(piece, count - done);
        if (!decodePackedRun<decodePlain, decodeNibblePairs>(reader, &state, pixels + done, run))
            return readInvalidData;
        done += run;
    }
    return finishPacked(input, reader) ? readOk : readInvalidData;
}

// From the start of the code (`from` null) or of a plane: `lineCount` lines
// numbered from `firstLine`; `*end`, when set, gets the state after them.
template <Kernel decodePlain, Kernel decodeNibblePairs>
ReadResult readPackedByLine(SourceReader* input, const PackedResume* from, int32_t nx, int32_t firstLine,
                            int32_t lineCount, uint16_t* lineBuffer, LinePlacer place, LineVisitor visit, void* context,
                            PackedResume* end) {
    PackedReader reader;
    PackedState state;
    if (from == nullptr) {
        if (!startPacked(input, &reader)) return readInvalidData;
    } else {
        if (!startPackedAt(input, *from, &reader)) return readInvalidData;
        state = stateOf(*from);
    }
    if (nx > 0) {
        for (int32_t line = firstLine; line < firstLine + lineCount; ++line) {
            uint16_t* into = place != nullptr ? place(context, line) : nullptr;
            if (into == nullptr) into = lineBuffer;
            if (!decodePackedRun<decodePlain, decodeNibblePairs>(reader, &state, into, static_cast<size_t>(nx)))
                return readInvalidData;
            if (visit != nullptr && !visit(context, line, into)) return readStopped;
        }
    }
    if (end != nullptr) *end = resumeOf(reader, state);
    return finishPacked(input, reader) ? readOk : readInvalidData;
}

// The scan: every pixel's code taken as the decoder takes it, no pixel
// kept (`pixels` null) or every pixel decoded into `pixels`, as
// readPacked does; `visit` gets each plane's start.  Pieces of kStopCheckBytes of pixels
// between which `stop` is asked.
template <Kernel decodePlain, Kernel decodeNibblePairs, Kernel sumPlain, Kernel sumNibblePairs>
ReadResult scanPacked(SourceReader* input, size_t planePixels, int64_t planeCount, PackedPlaneVisitor visit,
                      void* context, const StopCheck& stop, uint16_t* pixels) {
    PackedReader reader;
    PackedState state;
    if (!startPacked(input, &reader)) return readInvalidData;
    const size_t piece = stop.keepGoing != nullptr ? kStopCheckBytes / sizeof(uint16_t) : SIZE_MAX;
    if (planePixels > 0) {
        for (int64_t plane = 0; plane < planeCount; ++plane) {
            if (visit != nullptr) visit(context, plane, resumeOf(reader, state));
            uint16_t* const planePixelsAt =
                pixels != nullptr ? pixels + static_cast<size_t>(plane) * planePixels : nullptr;
            for (size_t done = 0; done < planePixels;) {
                if (stopAsked(stop)) return readStopped;
                const size_t run = std::min(piece, planePixels - done);
                const bool decoded =
                    planePixelsAt != nullptr
                        ? decodePackedRun<decodePlain, decodeNibblePairs>(reader, &state, planePixelsAt + done, run)
                        : decodePackedRun<sumPlain, sumNibblePairs, false>(reader, &state, nullptr, run);
                if (!decoded) return readInvalidData;
                done += run;
            }
        }
    }
    return finishPacked(input, reader) ? readOk : readInvalidData;
}

// The decoders of a pair of kernels and the scan of a pair of summing ones.
template <Kernel decodePlain, Kernel decodeNibblePairs, Kernel sumPlain, Kernel sumNibblePairs>
constexpr PackedDecoders decodersWith() {
    return {readPacked<decodePlain, decodeNibblePairs>, readPackedByLine<decodePlain, decodeNibblePairs>,
            scanPacked<decodePlain, decodeNibblePairs, sumPlain, sumNibblePairs>};
}

}  // namespace

}  // namespace qvt

#endif  // QVT_READER_CODEC_PACKED_DECODER_H
