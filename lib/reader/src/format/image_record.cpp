/*
 * Turns the sizes of an image header into a record with one zeroed pixel buffer, and refuses sizes
 * whose products would overflow. The sizes pass through two checks in turn: planes and frames
 * collapse into a line count, and that count with the width gives the buffer's layout. Only when
 * both pass is memory taken from the record's own allocator, which must therefore be in place
 * beforehand. From then on isFloat decides which of the two pixel pointers is used, so it must not
 * change while a buffer is held.
 */
#include "format/image_record.h"

#include "sys/memory.h"

#include <climits>
#include <cstring>

#include "qvt/checked_size.h"

namespace qvt {

bool computeLineCount(int32_t ny, int32_t nz, int32_t nf, int32_t* lineCount) {
    if (ny < 0 || nz < 0 || nf < 0) return false;
    // The product is formed in 64 bits and then held to int32: 512 * 3 * 2 gives 3072 lines. A
    // zero factor is valid and gives 0; on failure *lineCount keeps its old value.
    uint64_t lines = 0;
    if (!checkedMultiply<uint64_t>(static_cast<uint64_t>(ny), static_cast<uint64_t>(nz), &lines) ||
        !checkedMultiply<uint64_t>(lines, static_cast<uint64_t>(nf), &lines) || lines > INT32_MAX)
        return false;
    *lineCount = static_cast<int32_t>(lines);
    return true;
}

bool computePixelLayout(int32_t nx, int32_t lineCount, int32_t isFloat, PixelLayout* layout) {
    if (nx < 0 || lineCount < 0) return false;
    uint64_t count = 0;
    uint64_t asDoubles = 0;
    if (!checkedMultiply<uint64_t>(static_cast<uint64_t>(nx), static_cast<uint64_t>(lineCount), &count) ||
        !checkedMultiply<uint64_t>(count, sizeof(double), &asDoubles) || asDoubles > SIZE_MAX)
        return false;
    layout->pixelCount = static_cast<size_t>(count);
    layout->bytesPerPixel = isFloat ? sizeof(float) : sizeof(uint16_t);
    // Needs no check of its own, as a pixel here is never wider than the double already tested:
    // 1024 by 3072 words take 6291456 bytes, a quarter of the doubles' 25165824.
    layout->bufferBytes = layout->pixelCount * layout->bytesPerPixel;
    return true;
}

void copyBoundedText(char* field, size_t fieldSize, const char* text) {
    // Stops one short of the field to keep room for the terminator, so fieldSize must be at least
    // 1: "pixel" in a field of 4 becomes "pix".
    size_t length = 0;
    while (length + 1 < fieldSize && text[length] != '\0') ++length;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

void initAxisScale(AxisScale* scale, float factor, float offset, const char* label, const char* unit) {
    scale->factor = factor;
    scale->offset = offset;
    copyBoundedText(scale->label, sizeof scale->label, label);
    copyBoundedText(scale->unit, sizeof scale->unit, unit);
}

bool setUpImageRecord(ImageRecord* record, int32_t nx, int32_t ny, int32_t nz, int32_t nf, int32_t isFloat,
                      int32_t grid, int32_t imageType) {
    if (record == nullptr) return false;
    record->isFloat = isFloat ? 1 : 0;
    record->nx = nx;
    record->ny = ny;
    record->nz = nz;
    record->nf = nf;
    record->grid = grid;
    record->imageType = imageType;
    record->lineCount = 0;
    record->date[0] = '\0';
    record->time[0] = '\0';
    initAxisScale(&record->scaleX, 1.0f, 0.0f, "", "pixel");
    initAxisScale(&record->scaleY, 1.0f, 0.0f, "", "pixel");
    initAxisScale(&record->scaleI, 1.0f, 0.0f, "", "counts");
    // The layout is computed only for its verdict. The fields above are already written when this
    // returns false, so a refused record is changed too.
    PixelLayout layout;
    return computeLineCount(ny, nz, nf, &record->lineCount) &&
           computePixelLayout(nx, record->lineCount, record->isFloat, &layout);
}

ReadResult initImageRecord(ImageRecord* record, int32_t nx, int32_t ny, int32_t nz, int32_t nf, int32_t isFloat,
                           int32_t grid, int32_t imageType) {
    if (record == nullptr) return readNoMemory;
    if (!setUpImageRecord(record, nx, ny, nz, nf, isFloat, grid, imageType)) return readInvalidHeader;
    PixelLayout layout{};
    // The result can be ignored: setUpImageRecord has just accepted these same values.
    computePixelLayout(nx, record->lineCount, record->isFloat, &layout);
    // An empty image still gets a buffer, so that a set-up record always
    // names exactly one.
    const size_t elements = layout.pixelCount > 0 ? layout.pixelCount : 1;
    void* pixels = allocateZeroed(record->allocator, elements, layout.bytesPerPixel);
    if (pixels == nullptr) return readNoMemory;
    setPixelBuffer(record, pixels);
    return readOk;
}

void setPixelBuffer(ImageRecord* record, void* pixels) {
    if (record->isFloat)
        record->floatPixels = static_cast<float*>(pixels);
    else
        record->wordPixels = static_cast<uint16_t*>(pixels);
}

uint8_t* linePointer(const ImageRecord* record, int32_t line, size_t* bytesOut) {
    const size_t bytesPerPixel = record->isFloat ? sizeof(float) : sizeof(uint16_t);
    const size_t lineBytes = static_cast<size_t>(record->nx) * bytesPerPixel;
    *bytesOut = lineBytes;
    uint8_t* start = record->isFloat ? reinterpret_cast<uint8_t*>(record->floatPixels)
                                     : reinterpret_cast<uint8_t*>(record->wordPixels);
    return start + static_cast<size_t>(line) * lineBytes;
}

void releaseImagePixels(ImageRecord* record) {
    // Both pointers are released whatever isFloat says, so the one setPixelBuffer left alone must
    // not hold a stray address.
    releaseMemory(record->allocator, record->floatPixels);
    releaseMemory(record->allocator, record->wordPixels);
    record->floatPixels = nullptr;
    record->wordPixels = nullptr;
}

}  // namespace qvt
