// Pixel data stored as one zlib stream (pack mode 2).
//
// From offset 256: the int32 compressedLength, then compressedLength bytes
// holding a zlib stream (header, deflate data, Adler-32) whose inflated bytes
// are the pixel buffer in its own order, little-endian.  Bytes after the
// stream's end but inside compressedLength are passed over; the attribute
// blocks follow the compressedLength bytes.
#ifndef QVT_PIXELS_COMPRESSED_H
#define QVT_PIXELS_COMPRESSED_H

#include <cstdio>

#include "image_record.h"  // LineVisitor
#include "qvt/reader.h"

namespace qvt {

// Inflates the stream straight into the record's pixel buffer and leaves the
// file after the compressedLength bytes (or at its end, when it holds fewer).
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
// *cause is set only with readNoMemory.  After a failure the pixels inflated
// so far are kept and the file position is wherever the failure left it.
// The compressed bytes are released on every path.
ReadResult readCompressedPixels(FILE* file, ImageRecord* record, ReadCause* cause);

// The same inflation, one line of the record's nx pixels at a time through
// `lineBuffer` (one line's bytes): each line, in host order, is handed to
// `visit` (which may be null) and then overwritten by the next.  A stream
// that ends inside a line hands that line on with zeros after its end; lines
// it never reaches are not handed on.  Returns and leaves the stream as
// readCompressedPixels does.
ReadResult readCompressedLines(FILE* file, const ImageRecord& record, uint8_t* lineBuffer, LineVisitor visit,
                               void* context, ReadCause* cause);

// Passes over the compressed bytes without inflating them, to the attribute
// blocks after them.  readNoMemory (causeTruncatedData) without a length or
// with a length of 0 or less, as readCompressedPixels.
ReadResult skipCompressedPixels(FILE* file, ReadCause* cause);

}  // namespace qvt

#endif
