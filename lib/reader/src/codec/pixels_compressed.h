// Pixel data stored as one zlib stream (pack mode 2).
//
// From offset 256: the int32 compressedLength, then compressedLength bytes
// holding a zlib stream (header, deflate data, Adler-32) whose inflated bytes
// are the pixel buffer in its own order, little-endian.  Bytes after the
// stream's end but inside compressedLength are passed over; the attribute
// blocks follow the compressedLength bytes.
#ifndef QVT_READER_CODEC_PIXELS_COMPRESSED_H
#define QVT_READER_CODEC_PIXELS_COMPRESSED_H

#include <cstddef>
#include <cstdint>

#include "codec/inflate_exact.h"
#include "format/image_record.h"  // LineVisitor
#include "output/stop_check.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"

struct z_stream_s;

namespace qvt {

// Reads the length field and the compressed input after it into one buffer
// of its size, then inflates it with inflatePixelBytes into the record's
// pixel buffer, and leaves the reader after the compressedLength bytes (or
// at the file's end, when it holds fewer).
// Returns:
//   readOk           the stream ended inside the pixel buffer; pixels it did
//                    not reach stay 0
//   readInvalidData  corrupt deflate data, a wrong Adler-32, a stream that
//                    asks for a preset dictionary, or a read error
//   readNoMemory     and *cause says which of:
//                    causeTruncatedData  no length field, a length of 0 or
//                                        less, or input that ends before the
//                                        stream does
//                    causeTooMuchData    a stream that would overfill the
//                                        pixel buffer
//                    causeNoMemory       no memory for the input or the
//                                        inflater
// *cause is set only with readNoMemory.  After a failure of the inflation
// the pixels inflated so far are kept (none after a read error: the input
// is read whole first); the reader's position is wherever the failure left
// it.  The compressed bytes are released on every path.
ReadResult readCompressedPixels(SourceReader* input, ImageRecord* record, ReadCause* cause);
// The same, asking `stop` before the stream is inflated, after it, and
// between pieces of zlib's output when zlib inflates it (the exact inflater
// inflates a stream whole): readStopped.
ReadResult readCompressedPixels(SourceReader* input, ImageRecord* record, const StopCheck& stop, ReadCause* cause);

// What a whole read tells of the stream's block starts besides its pixels:
// the exact inflater is asked for `request` (inflate_exact.h), and once it
// has taken the whole stream, `taken` gets its output (little-endian, as the
// stream has it, before the reader turns it into host order), so that the
// output before each block start can be kept.  Not called when zlib
// inflated the stream instead.
struct BlockStartCollector {
    BlockStartRequest* request;
    void (*taken)(void* context, const uint8_t* output, size_t outputBytes);
    void* context;
};

// readCompressedPixels, telling `collector` (which may be null) too.
ReadResult readCompressedPixels(SourceReader* input, ImageRecord* record, const StopCheck& stop, ReadCause* cause,
                                const BlockStartCollector* collector);

// The two halves of readCompressedPixels, for a caller that inflates
// elsewhere, on another thread for one.
//
// Reads the length field and then the compressed input, at most
// min(compressedLength, bytes left in the file), into `*input` (from
// `allocator`; the caller releases it with releaseMemory, on success only:
// on failure nothing is left allocated) and leaves the reader after the
// compressedLength bytes, or at the file's end.  readOk with *input and
// *inputBytes (at least 1) set; readNoMemory with causeTruncatedData
// (no length, a length of 0 or less, nothing after it) or causeNoMemory;
// readInvalidData on a read error.
ReadResult readCompressedInput(SourceReader* file, const Allocator& allocator, uint8_t** input, size_t* inputBytes,
                               ReadCause* cause);

// readCompressedInput in two steps, for a caller that reads the input on
// another thread: the length field and the bytes to read (`*inputBytes`, at
// least 1, at most what the file holds), with readCompressedInput's results;
// then the bytes into `buffer`, calling no allocator: readOk with *got
// (at least 1) set, readInvalidData on a read error, readNoMemory with
// causeTruncatedData when nothing comes.
ReadResult readCompressedLength(SourceReader* file, size_t* inputBytes, ReadCause* cause);
ReadResult readCompressedBytes(SourceReader* file, uint8_t* buffer, size_t inputBytes, size_t* got, ReadCause* cause);

// zlib's memory for one inflation: a block of kInflaterBytes that the
// caller takes from its allocator on its own thread, served to zlib from its
// start on (each inflation starts again from `used` = 0) and never released
// piece by piece.  More than the block holds is Z_MEM_ERROR, which
// inflatePixelBytes reports as readNoMemory with causeNoMemory.
struct InflaterMemory {
    uint8_t* block;
    size_t bytes;
    size_t used;
    Allocator allocator;  // where the block goes back to
};

// A block of kInflaterBytes from `allocator`; false (and nothing allocated)
// when it has none.
bool allocateInflaterMemory(const Allocator& allocator, InflaterMemory* memory);
void releaseInflaterMemory(InflaterMemory* memory);

// Inflates the zlib stream in `input` into `out` (outBytes, zero-filled:
// the bytes the stream does not reach stay 0), as little-endian bytes, with
// the result and cause that readCompressedPixels documents, the input's end
// standing for the end of the file.  Calls no allocator, so it may run on
// any thread; zlib's memory comes from `memory`.
// It inflates with the exact inflater (inflate_exact.h) first, whose
// outcome is taken only on success.  On anything else it inflates again
// with zlib, whose result, cause and partial pixels are the ones given.
// `out` need not be zero-filled on entry; a good stream leaves its bytes and
// zeros after them.  After a refused one, zlib's bytes are followed by zeros
// as far as the exact inflater wrote and by the bytes `out` held on entry
// after that: zeros, for an `out` that came zero-filled, whose pages neither
// inflater reached are left untouched.
ReadResult inflatePixelBytes(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                             InflaterMemory* memory, ReadCause* cause);
// The same, asking `stop` first, between zlib's pieces of output, and after
// the first inflation: readStopped.
ReadResult inflatePixelBytesOrStop(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                   InflaterMemory* memory, ReadCause* cause, const StopCheck& stop);
// The same, telling `collector` (which may be null) what the exact inflater
// found.
ReadResult inflatePixelBytesOrStop(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                   InflaterMemory* memory, ReadCause* cause, const StopCheck& stop,
                                   const BlockStartCollector* collector);

// The same with zlib alone, whatever the build: the reference that the
// fast path is held to.
ReadResult inflatePixelBytesWithZlib(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                     InflaterMemory* memory, ReadCause* cause);

// The same inflation, one line of the record's nx pixels at a time through
// `lineBuffer` (one line's bytes): each line, in host order, is handed to
// `visit` (which may be null) and then overwritten by the next.  A stream
// that ends inside a line hands that line on with zeros after its end; lines
// it never reaches are not handed on.  Returns and leaves the reader as
// readCompressedPixels does, or gives readStopped when `visit` stopped it.
ReadResult readCompressedLines(SourceReader* file, const ImageRecord& record, uint8_t* lineBuffer, LineVisitor visit,
                               void* context, ReadCause* cause);

// Before a read asks for `pixelMemory` bytes for the pixels of `record`
// (the buffer and the host's result), from the stream at the length field:
// readOk at once when that is at most kPlausiblePixelMemoryPerStreamByte
// times the stream's bytes, as it is for the data of real images.  For
// more, which a stream cut short or a hostile one declares, the stream is
// inflated once with zlib to nowhere (one chunk of input, one room of
// kStreamCheckRoomBytes and zlib's state, from the record's allocator), and
// a stream zlib refuses gives here the result and cause the whole read
// would give, before any memory is asked for it; `stop` is asked between
// its pieces (readStopped).  The reader is left where it was.
ReadResult checkStreamBeforeMemory(SourceReader* file, const ImageRecord& record, uint64_t pixelMemory,
                                   const StopCheck& stop, ReadCause* cause);

// Told of every deflate block boundary that readCompressedLinesAtBlocks
// passes, as zlib's inflate leaves it there (Z_BLOCK: data_type's bit 128
// set, bit 64 clear): total_in and total_out count from the stream's start,
// the low 3 bits of data_type are the bits of the last byte taken that the
// next block starts with, and the window (inflateGetDictionary) holds the
// output before it; then once at the stream's end, with total_out its whole
// output.  Neither may touch the stream but through those.
struct BlockObserver {
    void (*atBoundary)(void* context, z_stream_s* stream);
    void (*atEnd)(void* context, z_stream_s* stream);
    void* context;
};

// readCompressedLines, stopping at each block boundary to tell `observer`:
// the same lines, results and reader's position.
ReadResult readCompressedLinesAtBlocks(SourceReader* file, const ImageRecord& record, uint8_t* lineBuffer,
                                       LineVisitor visit, void* context, const BlockObserver& observer,
                                       ReadCause* cause);

}  // namespace qvt

#endif  // QVT_READER_CODEC_PIXELS_COMPRESSED_H
