// Pixel data in the packed delta code (pack mode 1).
#ifndef READQVK_PIXELS_PACKED_H
#define READQVK_PIXELS_PACKED_H

#include <cstdio>

#include "qvt_reader.h"

// Decodes nx * lineCount 16-bit pixels into record->wordPixels from the
// stream at offset 256 and leaves the stream on the first byte it did not use.
// Returns readOk or readInvalidData.
ReadResult readPackedPixels(FILE* file, ImageRecord* record);

#endif
