// Pixel data read line by line into a LineOutput, by the line read of its
// encoding (format/encodings.h).  This is how a read keeps some planes or
// widens pixels to doubles on the way.
#ifndef QVT_READER_OUTPUT_LINE_READS_H
#define QVT_READER_OUTPUT_LINE_READS_H

#include <cstddef>
#include <cstdint>

#include "format/image_record.h"
#include "output/line_output.h"
#include "output/line_pipeline.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"

namespace qvt {

struct EncodingRow;
struct PixelIndex;

// What the line read of an encoding (EncodingRow::readLines) is given as its
// context: the reader at the start of the pixel data, the record and where
// its lines go.
struct LineRead {
    SourceReader* input;
    const ImageRecord* record;
    const LineOutput* output;
    int64_t pixelStart;   // the offset of the pixel data
    size_t lineBytes;     // one line in the file's pixel type
    uint8_t* lineBuffer;  // one line, for an encoding that decodes through one
    LineSink* sink;       // set by the line read itself, for its callbacks
    // What an opened image's pass over the pixel data found, for reads that
    // decode only the planes kept; null for a read that decodes every line.
    PixelIndex* index;
};

// Reads the pixel data of `record`, stored as `encoding`, starting at
// offset `pixelStart` where the reader is, and puts each line kept where
// `output` says.  `threaded`: doubles may be read and decoded on a second
// thread, where the encoding allows it.  `index` may be null (see
// LineRead).  Leaves the reader after the pixel data, as the whole-image
// reads do, and returns their results; the lines before a failure are in
// place.
ReadResult readLinesInto(SourceReader* input, const EncodingRow& encoding, const ImageRecord& record,
                         const LineOutput& output, int64_t pixelStart, bool threaded, PixelIndex* index,
                         ReadCause* cause);

// The slots of `planeCount` planes asked for, sorted by plane, from
// `allocator` (release them with releaseMemory); null when they cannot be
// had.
PlaneSlot* sortedPlaneSlots(const uint32_t* planes, size_t planeCount, const Allocator& allocator);

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_LINE_READS_H
