// Pixel data read line by line into a LineOutput: raw data in chunks (with a
// seek to each plane asked for), packed and zlib data decoded as one stream.
// This is how a read keeps some planes, widens pixels to doubles on the way,
// or only passes packed data over to find the attribute blocks.
#ifndef QVT_READER_OUTPUT_LINE_READS_H
#define QVT_READER_OUTPUT_LINE_READS_H

#include <cstdint>
#include <cstdio>

#include "format/file_header.h"
#include "format/image_record.h"
#include "output/line_output.h"
#include "qvt/reader.h"

namespace qvt {

// Reads the pixel data of `record` (pack mode `packMode`), starting at file
// offset `pixelStart` where the stream is, and puts each line kept where
// `output` says.  A LineOutput with slots but none of them keeps nothing.
// `threaded`: raw and packed data may be read and decoded on a second thread
// (zlib data never are: zlib takes its state from the host).  Leaves the
// stream after the pixel data, as the whole-image readers do, and returns
// their results; the lines before a failure are in place.
ReadResult readLinesInto(FILE* file, int16_t packMode, const ImageRecord& record, const LineOutput& output,
                         int64_t pixelStart, bool threaded, ReadCause* cause);

// The slots of `planeCount` planes asked for, sorted by plane, from
// hostCalloc (release with hostFree); null when they cannot be had.
PlaneSlot* sortedPlaneSlots(const uint32_t* planes, size_t planeCount, const Allocator& allocator);

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_LINE_READS_H
