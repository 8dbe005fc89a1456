// The pixel encodings of the format, one row each: how much pixel data the
// rest of a file can hold, and how the data are read whole, read line by
// line and passed over.  The reading sequence (image_file.cpp) and the line
// reads (output/line_reads.cpp) reach an encoding only through its row, so
// that a new encoding is one more row here, beside its decoder under codec/.
#ifndef QVT_READER_FORMAT_ENCODINGS_H
#define QVT_READER_FORMAT_ENCODINGS_H

#include <cstdint>

#include "format/image_record.h"
#include "output/line_pipeline.h"
#include "output/stop_check.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"

namespace qvt {

struct PixelIndex;

struct EncodingRow {
    PixelEncoding encoding;  // its value is the header's pack mode
    const char* name;        // as every host shows it (encodingName)
    bool holdsFloats;        // float32 pixels can be stored, not only 16-bit ones

    // Refuses pixel data that the rest of the file cannot possibly hold,
    // before the buffer of `layout` is allocated for it, so that a file of a
    // few hundred bytes cannot make the reader, and then the host, allocate
    // gigabytes.  `left` is what the file holds from the reader's position,
    // the start of the pixel data, where the reader is left again.  Gives
    // readInvalidData, or readNoMemory with *cause, where the decoder would
    // fail all the same with any buffer.
    ReadResult (*checkFits)(SourceReader* input, const PixelLayout& layout, uint64_t left, ReadCause* cause);

    // Null, or a check of the pixel data made before a read that keeps
    // pixels asks for their memory, `pixelMemory` bytes (the buffer and the
    // host's result): where that is far more than such data plausibly fill,
    // the data are decoded to nowhere first, and data refused then give
    // their code and cause before the host has made (and touched) memory
    // for them.  The reader is at the start of the pixel data, and is left
    // there.  readStopped when `stop` asks.
    ReadResult (*checkBeforeMemory)(SourceReader* input, const ImageRecord& record, uint64_t pixelMemory,
                                    const StopCheck& stop, ReadCause* cause);

    // Every pixel into the record's buffer, from the reader at the start of
    // the pixel data; leaves the reader after them, where the attribute
    // blocks begin.  *cause is set only with readNoMemory.  `stop` is asked
    // between pieces: readStopped.
    // With an opened image's `index` (null otherwise), a zlib stream the
    // exact inflater takes leaves its inflate points there.
    ReadResult (*readWhole)(SourceReader* input, ImageRecord* record, const StopCheck& stop, PixelIndex* index,
                            ReadCause* cause);

    // Every pixel as doubles, for an encoding whose pixels need a buffer of
    // the file's type beside them (compressed_doubles.h has the contract);
    // null where the doubles come through readLines.
    ReadResult (*readWholeAsDoubles)(SourceReader* input, const ImageRecord& record, const ReadOptions& options,
                                     uint8_t** doubles, ReadCause* cause);

    // The lines, each one kept handed to the sink: a LineProducer whose
    // context is a LineRead (output/line_reads.h), with the results of
    // readWhole.  With the image's PixelIndex (LineRead::index), only the
    // planes kept are decoded, each from where its code starts.
    LineProducer readLines;
    bool readsThroughALine;    // readLines decodes into LineRead::lineBuffer
    bool linesOnSecondThread;  // readLines calls no allocator, so it may

    // Passes over the pixel data to the attribute blocks, keeping nothing:
    // the reader is at `pixelStart`, the start of the pixel data.  With
    // `index`, the pass records in it what later reads of the planes use
    // (where each plane's packed code starts); `stop` is asked between
    // pieces of a pass that decodes.
    ReadResult (*skip)(SourceReader* input, const ImageRecord& record, int64_t pixelStart, PixelIndex* index,
                       const StopCheck& stop, ReadCause* cause);

    // Null, or the same pass decoding every pixel into `pixels` (a buffer
    // of the record's lines, of the file's type) on the way: for an encoding
    // whose pass takes each byte of the pixel data as a decoding does (the
    // packed code), so that an open and a read of every plane in one call
    // decode each byte once.
    ReadResult (*skipDecoding)(SourceReader* input, const ImageRecord& record, PixelIndex* index, const StopCheck& stop,
                               void* pixels);
};

// The row of a header's pack mode; null for a pack mode the reader does not
// know.
const EncodingRow* encodingRow(int32_t packMode);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_ENCODINGS_H
