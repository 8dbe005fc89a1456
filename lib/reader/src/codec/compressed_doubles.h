// zlib data widened to doubles.  The stream is inflated as a whole, so its
// pixels need a buffer of the file's type; it is inflated on a second thread
// while the calling thread has the host make the doubles' memory (which
// touches every page of it and so costs about as much as the inflation),
// then widened into that memory.
#ifndef QVT_READER_CODEC_COMPRESSED_DOUBLES_H
#define QVT_READER_CODEC_COMPRESSED_DOUBLES_H

#include <cstddef>

#include "format/image_record.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"

namespace qvt {

// Asks options.providePixels for the doubles of `pixelCount` pixels (room
// for one at least); null without providePixels or when the host gives none.
void* provideDoubles(const ReadOptions& options, size_t pixelCount);

// Reads the zlib data of `record` (every line of it) from the reader's
// position and leaves the reader after it; asks options.providePixels for
// the doubles, once, and returns them in *doubles (null when the host gave
// none: then readNoMemory with causeNoMemory).  The results are those of
// readCompressedPixels; on any failure the doubles' content is unspecified.
// Runs on one thread when options.singleThread says so or no second thread
// can be had.
ReadResult readCompressedAsDoubles(SourceReader* file, const ImageRecord& record, const ReadOptions& options,
                                   uint8_t** doubles, ReadCause* cause);

}  // namespace qvt

#endif  // QVT_READER_CODEC_COMPRESSED_DOUBLES_H
