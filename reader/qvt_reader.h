// readqvk reader: turns one QVT image file into an ImageRecord and an
// AttributeList.  This is the only header the gateway needs; it never pulls in
// a MATLAB or Octave header, so the reader builds and runs without a host.
//
// A QVT image file is a 256-byte header, the pixel data (raw, packed delta code
// or one zlib stream) and, up to the end of the file, tagged attribute blocks.
// Every multi-byte number in it is little-endian.
#ifndef READQVK_QVT_READER_H
#define READQVK_QVT_READER_H

#include <cstdint>
#include <cstdio>

#include "host_alloc.h"

// The reader's result codes.  The gateway prints them with their messages.
enum ReadResult : int {
    readOk = 0,
    readCannotOpen = 1,     // the file cannot be opened
    readInvalidHeader = 2,  // short header, or sizes no buffer can hold
    readNotSupported = 3,   // reserved word, pack mode or image type refused
    readInvalidData = 4,    // pixel data missing, short or malformed
    readNoMemory = 5,       // no pixel buffer, or a compressed stream that
                            // ends early or overfills the buffer
};

// Factor, offset, label and unit of one axis.  Text fields hold at most 15
// characters and are always NUL-terminated.
struct AxisScale {
    float factor;
    float offset;
    char label[16];
    char unit[16];
};

// One image.  Exactly one of floatPixels / wordPixels is set after a
// successful read: nx * lineCount pixels, line after line in file order, pixel
// x of line k at element k * nx + x.  The buffer comes from hostCalloc and
// belongs to the caller of readImageFile, whatever the result.
struct ImageRecord {
    int32_t isFloat;    // 1: float32 pixels, 0: uint16 pixels
    int32_t nx;         // pixels per line
    int32_t ny;         // lines per plane, already multiplied by the plane factor
    int32_t nz;
    int32_t nf;
    int32_t lineCount;  // ny * nz * nf
    int32_t grid;
    int32_t imageType;
    char date[9];
    char time[9];
    float* floatPixels;
    uint16_t* wordPixels;
    AxisScale scaleX;
    AxisScale scaleY;
    AxisScale scaleI;
};

// One name=value pair.  Node, name and value each come from hostCalloc.
struct AttributeNode {
    char* name;
    char* value;
    AttributeNode* next;
};

// Newest first: the head is the pair of the last block in the file.
struct AttributeList {
    AttributeNode* head;
};

// Reads the file at `path` into `record` and `list`.
// `record` should come zeroed (no pixel buffer); `list` must be empty.
// On return the caller owns the pixel buffer the record names and every node
// of the list, whatever the result: release them with releaseImagePixels and
// freeAttributeList.  On readCannotOpen nothing has been touched.
ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list);

// The same reading from an open binary stream positioned at the header.  The
// stream must be seekable; it is left open.
ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list);

// Releases the record's pixel buffer, if any, and clears both pointers.
void releaseImagePixels(ImageRecord* record);

// Releases every node with its name and value and leaves the head null.
void freeAttributeList(AttributeList* list);

#endif
