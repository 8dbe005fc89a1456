// The reading sequence of one file and the reader of raw pixel data.
#ifndef READQVK_IMAGE_FILE_H
#define READQVK_IMAGE_FILE_H

#include <cstdio>

#include "qvt_reader.h"

// Reads the record's nx * lineCount raw pixels (little-endian float32 or
// uint16) into its buffer, in one read.  Returns readOk with the stream on the
// first byte after the pixels, or readInvalidData when fewer bytes arrive or
// the stream reports an error (the bytes that did arrive keep their values).
ReadResult readRawPixels(FILE* file, ImageRecord* record);

#endif
