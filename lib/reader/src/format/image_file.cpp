#include "format/image_file.h"

#include <algorithm>
#include <cstring>

#include "format/attribute_apply.h"
#include "format/attributes.h"
#include "codec/compressed_doubles.h"
#include "sys/file_bytes.h"
#include "format/file_header.h"
#include "format/image_record.h"
#include "output/line_output.h"
#include "output/line_reads.h"
#include "codec/pixels_compressed.h"
#include "codec/pixels_packed.h"
#include "sys/platform.h"
#include "qvt/checked_size.h"
#include "qvt/limits.h"
#include "sys/memory.h"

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
// buffer of the declared size is allocated for it, so that a file of a few
// hundred bytes cannot make the reader, and then the host, allocate
// gigabytes.  `left` is what the file holds from the stream's position, the
// start of the pixel data, where the stream is left again.
//   raw         the pixel bytes themselves;
//   packed      two size bytes, the block they skip, then the code, each byte
//               of which yields at most kMaxPackedPixelsPerByte pixels (and
//               even an empty image needs one byte of it);
//   compressed  the length field, then a stream of at most compressedLength
//               bytes, which inflates to at most kMaxDeflateExpansion times
//               its size.  A missing length, or one of 0 or less, gives
//               readNoMemory as the decoder would.
// Gives readInvalidData, or readNoMemory with *cause, where the decoder
// would fail all the same with any buffer.
ReadResult checkPixelDataFits(FILE* file, int16_t packMode, const PixelLayout& layout, uint64_t left,
                              ReadCause* cause) {
    if (packMode == packRaw) return layout.bufferBytes <= left ? readOk : readInvalidData;

    const int64_t start = tellFile(file);
    uint8_t field[4];
    const size_t fieldBytes = packMode == packPacked ? 2 : 4;
    const bool complete = fread(field, 1, fieldBytes, file) == fieldBytes;
    if (start < 0 || !seekFile(file, start, SEEK_SET)) return readInvalidData;
    const uint64_t afterField = left - (complete ? fieldBytes : left);

    if (packMode == packPacked) {
        const uint64_t skipped = uint64_t{field[0]} * field[1];
        if (!complete || afterField <= skipped) return readInvalidData;
        uint64_t mostPixels = 0;
        if (!checkedMultiply(afterField - skipped, kMaxPackedPixelsPerByte, &mostPixels)) return readOk;
        return layout.pixelCount <= mostPixels ? readOk : readInvalidData;
    }

    const int32_t compressedLength = complete ? loadLittleInt32(field) : 0;
    const uint64_t available = compressedLength <= 0 ? 0
                               : static_cast<uint64_t>(compressedLength) < afterField
                                   ? static_cast<uint64_t>(compressedLength)
                                   : afterField;
    if (available == 0) {
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    uint64_t mostBytes = 0;
    if (!checkedMultiply(available, kMaxDeflateExpansion, &mostBytes)) return readOk;
    return layout.bufferBytes <= mostBytes ? readOk : readInvalidData;
}

// Refuses a read whose pixel buffer and host result together would take more
// than the options allow.
ReadResult checkMemoryLimit(const ReadOptions& options, const PixelLayout& layout, ReadReport* report) {
    if (options.memoryLimit == 0) return readOk;
    uint64_t hostBytes = 0;
    uint64_t needed = 0;
    const bool fits = checkedMultiply<uint64_t>(layout.pixelCount, options.hostBytesPerPixel, &hostBytes) &&
                      checkedAdd<uint64_t>(hostBytes, layout.bufferBytes, &needed);
    if (fits && needed <= options.memoryLimit) return readOk;
    report->cause = causeNoMemory;
    report->bytesNeeded = fits ? needed : UINT64_MAX;
    report->bytesAvailable = options.memoryLimit;
    return readNoMemory;
}

// The pixel buffer the read keeps: every line of the file, the planes asked
// for, or nothing.
struct KeptPixels {
    int32_t lines = 0;  // lines in the buffer
    PixelLayout layout{};
};

// Checks the planes asked for against the file's nz * nf and sizes the
// buffer.  readBadPlanes for a plane the file does not have.
ReadResult keptPixels(const ReadOptions& options, int32_t nx, int32_t ny, int32_t lineCount, int64_t planeCount,
                      int32_t isFloat, KeptPixels* kept) {
    if (options.skipPixels) {
        kept->lines = 0;
    } else if (options.planes != nullptr) {
        for (size_t i = 0; i < options.planeCount; ++i)
            if (options.planes[i] >= static_cast<uint64_t>(planeCount)) return readBadPlanes;
        uint64_t lines = 0;
        if (!checkedMultiply<uint64_t>(static_cast<uint64_t>(ny), options.planeCount, &lines) || lines > INT32_MAX)
            return readInvalidHeader;
        kept->lines = static_cast<int32_t>(lines);
    } else {
        kept->lines = lineCount;
    }
    return computePixelLayout(nx, kept->lines, isFloat, &kept->layout) ? readOk : readInvalidHeader;
}

// The zero-filled buffer of `kept`, from the host's providePixels or from
// the allocator, in the record's pointer of its type; doubles come from
// providePixels only.  An empty buffer still gets one element.
ReadResult allocatePixels(const ReadOptions& options, const KeptPixels& kept, ImageRecord* record,
                          uint8_t** buffer) {
    const size_t elements = kept.layout.pixelCount > 0 ? kept.layout.pixelCount : 1;
    void* pixels = nullptr;
    if (options.pixelsAsDoubles) {
        pixels = provideDoubles(options, kept.layout.pixelCount);
    } else {
        pixels = options.providePixels != nullptr
                     ? options.providePixels(options.provideContext, elements * kept.layout.bytesPerPixel)
                     : allocateZeroed(options.allocator, elements, kept.layout.bytesPerPixel);
        if (pixels != nullptr) setPixelBuffer(record, pixels);
    }
    *buffer = static_cast<uint8_t*>(pixels);
    return pixels != nullptr ? readOk : readNoMemory;
}

// Raw planes into a buffer of the file's type: one seek and one read per
// plane asked for, then the stream is left after the pixel data.  The whole
// pixel data is known to be in the file.
ReadResult readRawPlanes(FILE* file, const ImageRecord& record, const ReadOptions& options, uint8_t* buffer,
                         int64_t pixelStart) {
    PixelLayout plane;
    PixelLayout whole;
    computePixelLayout(record.nx, record.ny, record.isFloat, &plane);
    computePixelLayout(record.nx, record.lineCount, record.isFloat, &whole);
    for (size_t i = 0; i < options.planeCount; ++i) {
        const int64_t offset = pixelStart + static_cast<int64_t>(options.planes[i]) * static_cast<int64_t>(plane.bufferBytes);
        uint8_t* target = buffer + i * plane.bufferBytes;
        if (!seekFile(file, offset, SEEK_SET) || fread(target, 1, plane.bufferBytes, file) != plane.bufferBytes)
            return readInvalidData;
        littleToHostOrder(target, plane.pixelCount, static_cast<unsigned>(plane.bytesPerPixel));
    }
    return seekFile(file, pixelStart + static_cast<int64_t>(whole.bufferBytes), SEEK_SET) ? readOk : readInvalidData;
}

// The pixels kept line by line: the planes asked for, or doubles, or (with
// `buffer` null) nothing at all.
ReadResult readKeptLines(FILE* file, int16_t packMode, const ImageRecord& record, const ReadOptions& options,
                         uint8_t* buffer, int64_t pixelStart, ReadCause* cause) {
    const PlaneSlot none{0, 0};
    // The doubles' bytes, which the checks before the allocation have found
    // to fit when anything is kept.
    PixelLayout keptLayout{};
    uint64_t keptLines = static_cast<uint64_t>(record.lineCount);
    if (options.planes != nullptr &&
        !checkedMultiply<uint64_t>(options.planeCount, static_cast<uint64_t>(record.ny), &keptLines))
        keptLines = UINT64_MAX;
    const bool sized = buffer != nullptr && keptLines <= INT32_MAX &&
                       computePixelLayout(record.nx, static_cast<int32_t>(keptLines), record.isFloat, &keptLayout);
    const bool large = sized && keptLayout.pixelCount * sizeof(double) >= kStoresPastCachesBytes;
    LineOutput output{buffer, options.pixelsAsDoubles, record.isFloat, static_cast<size_t>(record.nx), record.ny,
                      nullptr, 0, large};
    PlaneSlot* slots = nullptr;
    if (buffer == nullptr) {
        output.slots = &none;  // slots, but none of them: nothing is kept
    } else if (options.planes != nullptr) {
        slots = sortedPlaneSlots(options.planes, options.planeCount, options.allocator);
        if (slots == nullptr) {
            *cause = causeNoMemory;
            return readNoMemory;
        }
        output.slots = slots;
        output.slotCount = options.planeCount;
    }
    const bool threaded = options.pixelsAsDoubles && !options.singleThread;
    const ReadResult result = readLinesInto(file, packMode, record, output, pixelStart, threaded, cause);
    releaseMemory(options.allocator, slots);
    return result;
}

// The pixel data without keeping it: raw and zlib data passed over, packed
// data decoded through one line.
ReadResult skipPixelData(FILE* file, int16_t packMode, const ImageRecord& record, const ReadOptions& options,
                         int64_t pixelStart, ReadCause* cause) {
    if (packMode == packRaw) {
        PixelLayout whole;
        computePixelLayout(record.nx, record.lineCount, record.isFloat, &whole);
        return seekFile(file, pixelStart + static_cast<int64_t>(whole.bufferBytes), SEEK_SET) ? readOk
                                                                                                : readInvalidData;
    }
    if (packMode == packCompressed) return skipCompressedPixels(file, cause);
    return readKeptLines(file, packMode, record, options, nullptr, pixelStart, cause);
}

ReadResult readPixelData(FILE* file, int16_t packMode, const ReadOptions& options, ImageRecord* record,
                         uint8_t* buffer, int64_t pixelStart, ReadCause* cause) {
    if (options.skipPixels) return skipPixelData(file, packMode, *record, options, pixelStart, cause);
    if (options.pixelsAsDoubles || (options.planes != nullptr && packMode != packRaw))
        return readKeptLines(file, packMode, *record, options, buffer, pixelStart, cause);
    if (options.planes != nullptr) return readRawPlanes(file, *record, options, buffer, pixelStart);
    switch (packMode) {
        case packRaw:
            return readRawPixels(file, record);
        case packPacked:
            return readPackedPixels(file, record);
        default:
            return readCompressedPixels(file, record, cause);
    }
}

ReadResult readSequence(FILE* file, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                        ReadReport* report) {
    // The file is measured once: without its size neither the checks below
    // nor the attribute pass could work, and a stream that cannot seek would
    // lose its attribute blocks while the read reports success.
    const int64_t fileBytes = bytesLeftInFile(file);
    const int64_t headerStart = tellFile(file);
    if (fileBytes < 0 || headerStart < 0) return readCannotOpen;

    uint8_t headerBytes[kHeaderBytes];
    if (fread(headerBytes, 1, kHeaderBytes, file) != kHeaderBytes) return readInvalidHeader;
    const FileHeader header = parseFileHeader(headerBytes);

    int32_t ny = 0;
    int32_t lineCount = 0;
    PixelLayout layout;
    ReadResult result = checkHeader(header, &ny, &lineCount, &layout);
    if (result != readOk) return result;
    const int32_t isFloat = header.imageType != kWordImageType ? 1 : 0;
    report->encoding = static_cast<PixelEncoding>(header.packMode);
    report->planeCount = static_cast<int64_t>(header.nz) * header.nf;

    const uint64_t pixelDataBytes = static_cast<uint64_t>(fileBytes) - kHeaderBytes;
    result = checkPixelDataFits(file, header.packMode, layout, pixelDataBytes, &report->cause);
    if (result != readOk) return result;
    KeptPixels kept;
    result = keptPixels(options, header.nx, ny, lineCount, report->planeCount, isFloat, &kept);
    if (result != readOk) return result;
    result = checkMemoryLimit(options, kept.layout, report);
    if (result != readOk) return result;

    if (!setUpImageRecord(record, header.nx, ny, header.nz, header.nf, isFloat, header.grid, header.imageType))
        return readInvalidHeader;
    // Whatever the read leaves in the record and the list goes back to the
    // allocator it came from; a file refused before this leaves both as
    // they were given.
    record->allocator = options.allocator;
    list->allocator = options.allocator;
    // Every line of zlib data as doubles: the host makes its memory while the
    // stream is inflated.
    const bool inflatesBesideTheHost =
        options.pixelsAsDoubles && !options.skipPixels && options.planes == nullptr && header.packMode == packCompressed;
    uint8_t* buffer = nullptr;
    if (!options.skipPixels) {
        if (!inflatesBesideTheHost) {
            result = allocatePixels(options, kept, record, &buffer);
            if (result != readOk) {
                report->cause = causeNoMemory;
                return result;
            }
        }
        report->bufferLines = kept.lines;
    }

    if (inflatesBesideTheHost)
        result = readCompressedAsDoubles(file, *record, options, &buffer, &report->cause);
    else
        result = readPixelData(file, header.packMode, options, record, buffer, headerStart + kHeaderBytes,
                               &report->cause);
    if (result != readOk) return result;

    // A block that cannot be read ends the pass; the pairs before it stay and
    // the file still reads.
    report->attributesComplete = readAttributeBlocks(file, list) == readOk;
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

ReadResult readImageStream(FILE* file, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                           ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    const ReadResult result = readSequence(file, options, record, list, filled);
    if (result != readNoMemory) filled->cause = causeNone;
    filled->failure = failureOf(result, filled->cause);
    if (options.providePixels != nullptr) {
        // The host's memory stays the host's.
        record->floatPixels = nullptr;
        record->wordPixels = nullptr;
    }
    return result;
}

ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list, ReadReport* report) {
    return readImageStream(file, ReadOptions{}, record, list, report);
}

ReadResult readImageFile(const char* path, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                         ReadReport* report) {
    if (report != nullptr) *report = ReadReport{};
    FILE* file = openRegularFile(path);
    if (file == nullptr) {
        if (report != nullptr) report->failure = failureCannotOpen;
        return readCannotOpen;
    }
    // A buffer larger than stdio's own, so that the packed code's small
    // windows and the attribute blocks cost few system calls.
    void* fileBuffer = allocateBytes(options.allocator, kFileBufferBytes);
    if (fileBuffer == nullptr || setvbuf(file, static_cast<char*>(fileBuffer), _IOFBF, kFileBufferBytes) != 0) {
        fclose(file);
        releaseMemory(options.allocator, fileBuffer);
        if (report != nullptr) {
            report->cause = causeNoMemory;
            report->failure = failureNoMemory;
        }
        return readNoMemory;
    }
    const ReadResult result = readImageStream(file, options, record, list, report);
    fclose(file);
    releaseMemory(options.allocator, fileBuffer);
    return result;
}

const char* encodingName(PixelEncoding encoding) {
    switch (encoding) {
        case encodingRaw:
            return "raw";
        case encodingPacked:
            return "packed";
        case encodingCompressed:
            return "zlib";
    }
    return "unknown";
}

ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list) {
    return readImageFile(path, ReadOptions{}, record, list, nullptr);
}

}  // namespace qvt
