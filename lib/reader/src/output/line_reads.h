// Pixel data read line by line into a LineOutput, by the line read of its
// encoding (format/encodings.h).  This is how a read keeps some planes or
// widens pixels to doubles on the way.
#ifndef QVT_READER_OUTPUT_LINE_READS_H
#define QVT_READER_OUTPUT_LINE_READS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/image_record.h"
#include "output/line_output.h"
#include "output/line_pipeline.h"
#include "qvt/reader.h"

namespace qvt {

struct EncodingRow;

// What the line read of an encoding (EncodingRow::readLines) is given as its
// context: the stream at the start of the pixel data, the record and where
// its lines go.
struct LineRead {
    FILE* file;
    const ImageRecord* record;
    const LineOutput* output;
    int64_t pixelStart;    // the file offset of the pixel data
    size_t lineBytes;      // one line in the file's pixel type
    uint8_t* lineBuffer;   // one line, for an encoding that decodes through one
    LineSink* sink;        // set by the line read itself, for its callbacks
    int32_t linesReached;  // the lines a stream decoder has reached so far
};

// Reads the pixel data of `record`, stored as `encoding`, starting at file
// offset `pixelStart` where the stream is, and puts each line kept where
// `output` says.  `threaded`: doubles may be read and decoded on a second
// thread, where the encoding allows it.  Leaves the stream after the pixel
// data, as the whole-image reads do, and returns their results; the lines
// before a failure are in place.
ReadResult readLinesInto(FILE* file, const EncodingRow& encoding, const ImageRecord& record, const LineOutput& output,
                         int64_t pixelStart, bool threaded, ReadCause* cause);

// The slots of `planeCount` planes asked for, sorted by plane, from
// `allocator` (release them with releaseMemory); null when they cannot be
// had.
PlaneSlot* sortedPlaneSlots(const uint32_t* planes, size_t planeCount, const Allocator& allocator);

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_LINE_READS_H
