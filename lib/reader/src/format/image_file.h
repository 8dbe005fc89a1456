// The reading sequence of one file and the reader of raw pixel data.
#ifndef QVT_READER_FORMAT_IMAGE_FILE_H
#define QVT_READER_FORMAT_IMAGE_FILE_H

#include <cstdio>

#include "qvt/reader.h"

namespace qvt {

// Reads the record's nx * lineCount raw pixels (little-endian float32 or
// uint16) into its buffer, in one read.  Returns readOk with the stream on the
// first byte after the pixels, or readInvalidData when fewer bytes arrive or
// the stream reports an error (the bytes that did arrive keep their values).
ReadResult readRawPixels(FILE* file, ImageRecord* record);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_IMAGE_FILE_H
