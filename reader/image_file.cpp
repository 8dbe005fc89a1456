#include "image_file.h"

#include "attribute_apply.h"
#include "attributes.h"
#include "file_bytes.h"
#include "image_record.h"
#include "pixels_compressed.h"
#include "pixels_packed.h"

namespace qvt {

namespace {

// The header checks that need no allocation.  Returns readOk and the record's
// sizes, or the code that refuses the file.
ReadResult checkHeader(const FileHeader& header, int32_t* ny, int32_t* lineCount, PixelLayout* layout) {
    // The reserved word is looked at before anything else in the header.
    if (header.reserved != 0) return readNotSupported;
    if (header.imageType > kMaxImageType) return readNotSupported;
    if (header.packMode != packRaw && header.packMode != packPacked && header.packMode != packCompressed)
        return readNotSupported;
    const bool isFloat = header.imageType != kWordImageType;
    // The packed code only carries 16-bit pixels.
    if (header.packMode == packPacked && isFloat) return readNotSupported;

    int64_t linesPerPlane = static_cast<int64_t>(header.ny) * planeFactor(header.imageType);
    if (linesPerPlane < 0 || linesPerPlane > INT32_MAX) return readInvalidHeader;
    *ny = static_cast<int32_t>(linesPerPlane);
    if (!computeLineCount(*ny, header.nz, header.nf, lineCount) ||
        !computePixelLayout(header.nx, *lineCount, isFloat, layout))
        return readInvalidHeader;
    return readOk;
}

// Refuses pixel data that the rest of the file cannot possibly hold, before a
// buffer of the declared size is allocated for it.  A stream that cannot be
// measured is left to the decoder.
bool pixelDataCanFit(FILE* file, int16_t packMode, const PixelLayout& layout) {
    const int64_t left = bytesLeftInFile(file);
    if (left < 0) return true;
    const uint64_t available = static_cast<uint64_t>(left);
    switch (packMode) {
        case packRaw:
            return layout.bufferBytes <= available;
        case packPacked:
            // Every byte of the packed code carries at most two pixels.
            return layout.pixelCount / 2 <= available;
        default:
            return true;  // a zlib stream can expand a thousandfold
    }
}

ReadResult readPixelData(FILE* file, int16_t packMode, ImageRecord* record, ReadCause* cause) {
    switch (packMode) {
        case packRaw:
            return readRawPixels(file, record);
        case packPacked:
            return readPackedPixels(file, record);
        default:
            return readCompressedPixels(file, record, cause);
    }
}

ReadResult readSequence(FILE* file, ImageRecord* record, AttributeList* list, ReadCause* cause) {
    uint8_t headerBytes[kHeaderBytes];
    if (fread(headerBytes, 1, kHeaderBytes, file) != kHeaderBytes) return readInvalidHeader;
    const FileHeader header = parseFileHeader(headerBytes);

    int32_t ny = 0;
    int32_t lineCount = 0;
    PixelLayout layout;
    const ReadResult checked = checkHeader(header, &ny, &lineCount, &layout);
    if (checked != readOk) return checked;
    if (!pixelDataCanFit(file, header.packMode, layout)) return readInvalidData;

    const int32_t isFloat = header.imageType != kWordImageType ? 1 : 0;
    const ReadResult setUp =
        initImageRecord(record, header.nx, ny, header.nz, header.nf, isFloat, header.grid, header.imageType);
    if (setUp != readOk) {
        if (setUp == readNoMemory) *cause = causeNoMemory;
        return setUp;
    }

    const ReadResult pixels = readPixelData(file, header.packMode, record, cause);
    if (pixels != readOk) return pixels;

    // A block that cannot be read ends the pass; the pairs before it stay and
    // the file still reads.
    (void)readAttributeBlocks(file, list);
    applyAttributes(record, list);
    return readOk;
}

}  // namespace

ReadResult readRawPixels(FILE* file, ImageRecord* record) {
    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, record->isFloat, &layout)) return readInvalidData;
    if (layout.bufferBytes == 0) return readOk;
    size_t lineBytes = 0;
    uint8_t* pixels = linePointer(record, 0, &lineBytes);
    // The lines lie one after the other in the file and in the buffer, so the
    // whole block is one read.
    const size_t got = fread(pixels, 1, layout.bufferBytes, file);
    littleToHostOrder(pixels, got / layout.bytesPerPixel, static_cast<unsigned>(layout.bytesPerPixel));
    if (got != layout.bufferBytes || ferror(file)) return readInvalidData;
    return readOk;
}

ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list, ReadReport* report) {
    ReadCause cause = causeNone;
    const ReadResult result = readSequence(file, record, list, &cause);
    if (report != nullptr) report->cause = result == readNoMemory ? cause : causeNone;
    return result;
}

ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list, ReadReport* report) {
    if (report != nullptr) report->cause = causeNone;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return readCannotOpen;
    const ReadResult result = readImageStream(file, record, list, report);
    fclose(file);
    return result;
}

ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list) {
    return readImageFile(path, record, list, nullptr);
}

}  // namespace qvt
