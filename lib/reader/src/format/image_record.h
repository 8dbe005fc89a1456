// The image record, set up from the header's sizes, and the size arithmetic
// that guards its pixel buffer.
#ifndef QVT_READER_FORMAT_IMAGE_RECORD_H
#define QVT_READER_FORMAT_IMAGE_RECORD_H

#include <cstddef>
#include <cstdint>

#include "qvt/reader.h"

namespace qvt {

// The pixel buffer of an image of `nx` pixels by `lineCount` lines.  Valid when
// both are non-negative and the pixel count times 8 (a double per pixel, as
// the host's result matrix needs) fits in size_t.
struct PixelLayout {
    size_t pixelCount;
    size_t bytesPerPixel;  // 4 for float, 2 for word pixels
    size_t bufferBytes;
};
bool computePixelLayout(int32_t nx, int32_t lineCount, int32_t isFloat, PixelLayout* layout);

// ny * nz * nf when all three are non-negative and the product fits in int32.
bool computeLineCount(int32_t ny, int32_t nz, int32_t nf, int32_t* lineCount);

// Sets every field of `record` from the arguments (`ny` already multiplied by
// the plane factor), empties date and time, sets the default scales and
// allocates the zero-filled pixel buffer (float or word as `isFloat` says; the
// other pointer is left as it was).  Returns readOk when the buffer is set,
// readInvalidHeader when the sizes are invalid and readNoMemory when no
// buffer can be had or the record is null; then nothing is allocated.
ReadResult initImageRecord(ImageRecord* record, int32_t nx, int32_t ny, int32_t nz, int32_t nf, int32_t isFloat,
                           int32_t grid, int32_t imageType);

// Puts `pixels` into the record's pointer of its pixel type; the other
// pointer is left as it was.
void setPixelBuffer(ImageRecord* record, void* pixels);

// Sets factor and offset and copies at most 15 characters of label and unit.
void initAxisScale(AxisScale* scale, float factor, float offset, const char* label, const char* unit);

// Address of the first pixel of `line`; `bytesOut` receives the bytes of one line.
uint8_t* linePointer(const ImageRecord* record, int32_t line, size_t* bytesOut);

// Receives one decoded line from a decoder that works line by line: `line`
// counts from 0 in the file's order, and `pixels` holds the line in host
// order until the next call.  Returns false to stop the decoder, which then
// gives readStopped.
using LineVisitor = bool (*)(void* context, int32_t line, const void* pixels);

// Sets every field of `record` as initImageRecord does, without allocating
// the pixel buffer (the pointers are left as they were); false when the
// sizes are invalid (or the record null).
bool setUpImageRecord(ImageRecord* record, int32_t nx, int32_t ny, int32_t nz, int32_t nf, int32_t isFloat,
                      int32_t grid, int32_t imageType);

// Copies at most `fieldSize` - 1 characters of `text` and terminates the field.
void copyBoundedText(char* field, size_t fieldSize, const char* text);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_IMAGE_RECORD_H
