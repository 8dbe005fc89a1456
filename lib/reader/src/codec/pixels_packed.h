// Pixel data in the packed delta code (pack mode 1).
//
// From offset 256: a size byte a, a size byte b, a * b bytes that are skipped,
// then one code per pixel for nx * lineCount 16-bit pixels in buffer order.
// Each pixel is the previous one plus a difference modulo 65536, or a literal
// word.  The decoder is in one of four modes, and its mode, previous value and
// literal run carry on from one line into the next:
//
//   byte mode     a byte other than 0x7F, 0x80, 0x81 is a signed 8-bit
//                 difference; 0x80 is one literal word; 0x7F and a count byte
//                 (0 meaning 256) start a run of literal words; 0x81 enters
//                 nibble mode, its next byte's high nibble being this pixel's
//                 difference
//   high nibble   the next byte's high nibble is a signed 4-bit difference
//   low nibble    the same byte's low nibble: 8 leaves nibble mode (the next
//                 byte is decoded in byte mode for this same pixel), any other
//                 value is a signed 4-bit difference
//   word          a literal little-endian word; the run counts down to byte
//                 mode
#ifndef QVT_READER_CODEC_PIXELS_PACKED_H
#define QVT_READER_CODEC_PIXELS_PACKED_H

#include <cstddef>
#include <cstdint>

#include "format/image_record.h"  // LineVisitor
#include "output/stop_check.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"
#include "tunables.h"

namespace qvt {

// The piece of the packed stream held in memory.  bytes[0 .. held) is the file
// content from fileOffset on; cursor points at bytes[consumed], the first byte
// the decoder has not taken yet.
struct PackedWindow {
    uint8_t bytes[kPackedWindowBytes];
    const uint8_t* cursor;
    uint16_t consumed;
    uint16_t held;
    int64_t fileOffset;
};

// Records the reader's offset as the window's offset and reads up to
// kPackedWindowBytes bytes into it.  Returns the number of bytes now held;
// then consumed is 0 and cursor is at the buffer's start.  Returns 0 when no
// byte arrives (end of file, read error); then held, consumed and cursor are
// as they were.
uint16_t refillWindow(SourceReader* input, PackedWindow* window);

// Where a plane's code starts: the offset of the first byte its decoding
// takes, and the decoder's state there, which carries on from the plane
// before (its mode: 0 byte, 1 high nibble, 2 low nibble, 3 word; the
// previous value; the byte whose low nibble is still to come; the literal
// words still to come).  Decoding from it gives the plane's pixels as
// decoding from the code's start does.
struct PackedResume {
    int64_t offset;
    uint16_t previous;
    uint8_t mode;
    uint8_t current;
    uint8_t run;
};

// Receives the start of each plane, in file order, from a scan.
using PackedPlaneVisitor = void (*)(void* context, int64_t plane, const PackedResume& start);

// The loops that decode runs of plain byte differences and runs of nibble
// pairs, the hot parts of most images.  scalar is the reference; sse2 takes
// 16 plain differences or 8 nibble bytes at a time, avx2 32 or 16, while
// none of them is an escape or leaves nibble mode.  Every kernel gives the
// same pixels, result and stream position for every input.
enum class PackedKernel { scalar, sse2, avx2 };

// Whether `kernel` was built in and this processor runs it.  scalar always is.
bool packedKernelAvailable(PackedKernel kernel);

// The fastest kernel available; the reader decodes with it.
PackedKernel bestPackedKernel();

// Decodes nx * lineCount 16-bit pixels into record->wordPixels from the
// reader positioned after the header, and leaves the reader on the first byte
// the code did not use, where the attribute blocks begin.  Also for an empty
// image the size bytes and the skipped block are read and at least one byte
// must follow them.
// Returns readOk, or readInvalidData when the data end early, the stream
// or the record has no word buffer; then the pixels decoded so far are
// kept, the rest are 0, and the reader's position is wherever the failure
// left it.
ReadResult readPackedPixels(SourceReader* input, ImageRecord* record);
// The same with the plain differences decoded by `kernel`; one that is not
// available decodes as scalar.
ReadResult readPackedPixels(SourceReader* input, ImageRecord* record, PackedKernel kernel);
// The same, asking `stop` between pieces of kStopCheckBytes of pixels:
// readStopped, with the pixels before it kept.
ReadResult readPackedPixels(SourceReader* input, ImageRecord* record, PackedKernel kernel, const StopCheck& stop);

// The same decoding, one line of `nx` pixels at a time, through `lineBuffer`
// (nx words): each line is handed to `visit` (which may be null) and then
// overwritten by the next.  The reader is left as readPackedPixels leaves it.
// Returns readOk or readInvalidData, as readPackedPixels, or readStopped
// when `visit` stopped the decoder (the reader is then after that line).
ReadResult readPackedLines(SourceReader* input, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context, PackedKernel kernel);

// Where a line is decoded: room for nx words that `visit` is then handed,
// or null for `lineBuffer`.  The decoder writes nothing past the line.
using LinePlacer = uint16_t* (*)(void* context, int32_t line);

// The same, each line decoded where `place` says (straight into a chunk of
// a caller's, say, rather than copied there from the line buffer).
ReadResult readPackedLines(SourceReader* input, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LinePlacer place,
                           LineVisitor visit, void* context, PackedKernel kernel);

// The same from a plane's start (from a scan): `lineCount` lines, handed on
// numbered from `firstLine`.  `*end` (which may be null) gets the state
// after them, the next plane's start.  The reader is left after the last
// byte they took.
ReadResult readPackedLinesFrom(SourceReader* input, const PackedResume& from, int32_t nx, int32_t firstLine,
                               int32_t lineCount, uint16_t* lineBuffer, LinePlacer place, LineVisitor visit,
                               void* context, PackedKernel kernel, PackedResume* end);

// Takes the code of `planeCount` planes of `planePixels` pixels each from
// the reader positioned after the header, as readPackedPixels does, but
// keeps no pixel: each byte is taken once, in the decoder's states, and
// only the running value is kept, summed block by block.  `visit` (which
// may be null) gets each plane's start; none for planes without pixels.
// Leaves the reader where readPackedPixels would, with its results, or
// readStopped when `stop` said so, asked between pieces of kStopCheckBytes
// of pixels.
ReadResult scanPackedCode(SourceReader* input, size_t planePixels, int64_t planeCount, PackedPlaneVisitor visit,
                          void* context, const StopCheck& stop, PackedKernel kernel);

// scanPackedCode that also decodes every pixel into `pixels` (planePixels *
// planeCount words), each byte of code taken once for both: the planes'
// starts, the reader's position and the results are the scan's, and the
// pixels readPackedPixels'.
ReadResult scanAndDecodePackedCode(SourceReader* input, size_t planePixels, int64_t planeCount,
                                   PackedPlaneVisitor visit, void* context, const StopCheck& stop, uint16_t* pixels,
                                   PackedKernel kernel);

}  // namespace qvt

#endif  // QVT_READER_CODEC_PIXELS_PACKED_H
