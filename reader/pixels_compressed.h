// Pixel data stored as one zlib stream (pack mode 2).
#ifndef READQVK_PIXELS_COMPRESSED_H
#define READQVK_PIXELS_COMPRESSED_H

#include <cstdio>

#include "qvt_reader.h"

// Inflates the length-prefixed zlib stream at offset 256 into the record's
// pixel buffer and leaves the stream after the stored length.  Returns readOk,
// readInvalidData or readNoMemory.
ReadResult readCompressedPixels(FILE* file, ImageRecord* record);

#endif
