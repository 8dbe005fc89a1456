// The reading sequence of one file: the header and its checks, every
// allocation the pixel data need, the pixel data through the row of their
// encoding (format/encodings.h), then the attribute blocks.  A streamed read
// takes the attribute blocks first and then the pixel data, a plane at a
// time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/compressed_doubles.h"
#include "format/attribute_apply.h"
#include "format/attributes.h"
#include "format/encodings.h"
#include "format/file_header.h"
#include "format/image_record.h"
#include "output/line_output.h"
#include "output/line_reads.h"
#include "qvt/checked_size.h"
#include "qvt/reader.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "sys/platform.h"
#include "tunables.h"

namespace qvt {

namespace {

// The header checks that need no allocation.  Returns readOk, the row of
// the pixel data's encoding and the record's sizes, or the code that refuses
// the file.
ReadResult checkHeader(const FileHeader& header, const EncodingRow** encoding, int32_t* ny, int32_t* lineCount,
                       PixelLayout* layout) {
    // The reserved word is looked at before anything else in the header.
    if (header.reserved != 0) return readNotSupported;
    if (header.imageType > kMaxImageType) return readNotSupported;
    *encoding = encodingRow(header.packMode);
    if (*encoding == nullptr) return readNotSupported;
    const bool isFloat = header.imageType != kWordImageType;
    if (isFloat && !(*encoding)->holdsFloats) return readNotSupported;

    int64_t linesPerPlane = static_cast<int64_t>(header.ny) * planeFactor(header.imageType);
    if (linesPerPlane < 0 || linesPerPlane > INT32_MAX) return readInvalidHeader;
    *ny = static_cast<int32_t>(linesPerPlane);
    if (!computeLineCount(*ny, header.nz, header.nf, lineCount) ||
        !computePixelLayout(header.nx, *lineCount, isFloat, layout))
        return readInvalidHeader;
    return readOk;
}

// The bytes of the pixel buffer of `layout` and the host's result together;
// UINT64_MAX when they do not fit in 64 bits.
uint64_t pixelMemoryBytes(const ReadOptions& options, const PixelLayout& layout) {
    uint64_t hostBytes = 0;
    uint64_t needed = 0;
    const bool fits = checkedMultiply<uint64_t>(layout.pixelCount, options.hostBytesPerPixel, &hostBytes) &&
                      checkedAdd<uint64_t>(hostBytes, layout.bufferBytes, &needed);
    return fits ? needed : UINT64_MAX;
}

// Refuses a read whose pixel buffer and host result together would take more
// than the options allow.
ReadResult checkMemoryLimit(const ReadOptions& options, const PixelLayout& layout, ReadReport* report) {
    if (options.memoryLimit == 0) return readOk;
    const uint64_t needed = pixelMemoryBytes(options, layout);
    if (needed <= options.memoryLimit) return readOk;
    report->cause = causeNoMemory;
    report->bytesNeeded = needed;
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
ReadResult allocatePixels(const ReadOptions& options, const KeptPixels& kept, ImageRecord* record, uint8_t** buffer) {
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

// The pixels kept line by line: the planes asked for, or doubles.
ReadResult readKeptLines(FILE* file, const EncodingRow& encoding, const ImageRecord& record, const ReadOptions& options,
                         uint8_t* buffer, int64_t pixelStart, ReadCause* cause) {
    // The doubles' bytes, which the checks before the allocation have found
    // to fit.
    PixelLayout keptLayout{};
    uint64_t keptLines = static_cast<uint64_t>(record.lineCount);
    if (options.planes != nullptr &&
        !checkedMultiply<uint64_t>(options.planeCount, static_cast<uint64_t>(record.ny), &keptLines))
        keptLines = UINT64_MAX;
    const bool sized = keptLines <= INT32_MAX &&
                       computePixelLayout(record.nx, static_cast<int32_t>(keptLines), record.isFloat, &keptLayout);
    const bool large = sized && keptLayout.pixelCount * sizeof(double) >= kStoresPastCachesBytes;
    LineOutput output{
        buffer,  options.pixelsAsDoubles, record.isFloat, static_cast<size_t>(record.nx), record.ny, nullptr, 0, large,
        nullptr, stopCheckOf(options)};
    PlaneSlot* slots = nullptr;
    if (options.planes != nullptr) {
        slots = sortedPlaneSlots(options.planes, options.planeCount, options.allocator);
        if (slots == nullptr) {
            *cause = causeNoMemory;
            return readNoMemory;
        }
        output.slots = slots;
        output.slotCount = options.planeCount;
    }
    const bool threaded = options.pixelsAsDoubles && !options.singleThread;
    const ReadResult result = readLinesInto(file, encoding, record, output, pixelStart, threaded, cause);
    releaseMemory(options.allocator, slots);
    return result;
}

// Whether the planes asked for begin with every plane of the file, in file
// order: their buffer then starts as the whole image's does, and the whole
// read (libdeflate for zlib, one pass over raw and packed data) fills it.
bool choiceStartsWithEveryPlane(const ReadOptions& options, const ImageRecord& record) {
    const int64_t planeCount = static_cast<int64_t>(record.nz) * record.nf;
    if (planeCount <= 0 || options.planeCount < static_cast<uint64_t>(planeCount)) return false;
    for (int64_t k = 0; k < planeCount; ++k)
        if (options.planes[k] != static_cast<uint64_t>(k)) return false;
    return true;
}

// The whole image read into the start of the buffer of a choice that begins
// with every plane; the planes asked for after those are copies of planes
// read.
ReadResult readChoiceWhole(FILE* file, const EncodingRow& encoding, const ReadOptions& options, ImageRecord* record,
                           uint8_t* buffer, ReadCause* cause) {
    const ReadResult result = encoding.readWhole(file, record, stopCheckOf(options), cause);
    if (result != readOk) return result;
    const size_t bytesPerPixel = record->isFloat ? sizeof(float) : sizeof(uint16_t);
    // One plane's bytes, which the checks before the allocation have found
    // to fit in the buffer with every plane asked for.
    const size_t planeBytes = static_cast<size_t>(record->nx) * static_cast<size_t>(record->ny) * bytesPerPixel;
    const size_t planeCount = static_cast<size_t>(record->nz) * static_cast<size_t>(record->nf);
    for (size_t i = planeCount; i < options.planeCount; ++i)
        std::memcpy(buffer + i * planeBytes, buffer + options.planes[i] * planeBytes, planeBytes);
    return readOk;
}

ReadResult readPixelData(FILE* file, const EncodingRow& encoding, const ReadOptions& options, ImageRecord* record,
                         uint8_t* buffer, int64_t pixelStart, int64_t fileEnd, ReadCause* cause) {
    if (options.skipPixels) return encoding.skip(file, *record, pixelStart, fileEnd, cause);
    if (!options.pixelsAsDoubles && options.planes != nullptr && choiceStartsWithEveryPlane(options, *record))
        return readChoiceWhole(file, encoding, options, record, buffer, cause);
    if (options.pixelsAsDoubles || options.planes != nullptr)
        return readKeptLines(file, encoding, *record, options, buffer, pixelStart, cause);
    return encoding.readWhole(file, record, stopCheckOf(options), cause);
}

// What the first checks of a read found, before anything is allocated.
struct CheckedHeader {
    FileHeader header;
    const EncodingRow* encoding;
    int32_t ny;
    int32_t lineCount;
    int32_t isFloat;
    PixelLayout layout;  // every line of the file
    int64_t pixelStart;  // the offset of the pixel data
    int64_t fileEnd;     // the offset of the stream's end, as measured first
};

// Measures the stream, reads the header and makes every check that needs no
// allocation, up to whether the rest of the file can hold the pixel data.
// `knownBytes` is the size of a stream the reader has just opened, at its
// start (from the fstat of the open, or the size of the memory), or -1.
ReadResult readCheckedHeader(FILE* file, int64_t knownBytes, ReadReport* report, CheckedHeader* checked) {
    // The file is measured once: without its size neither the checks below
    // nor the attribute pass could work, and a stream that cannot seek would
    // lose its attribute blocks while the read reports success.  A stream
    // the reader opened itself is not asked again: a tell and an fstat for
    // what is known, the larger part of the system calls of a read of the
    // header and the blocks alone.
    const int64_t fileBytes = knownBytes >= 0 ? knownBytes : bytesLeftInFile(file);
    const int64_t headerStart = knownBytes >= 0 ? 0 : tellFile(file);
    if (fileBytes < 0 || headerStart < 0) return readCannotOpen;
    checked->fileEnd = headerStart + fileBytes;

    uint8_t headerBytes[kHeaderBytes];
    if (fread(headerBytes, 1, kHeaderBytes, file) != kHeaderBytes) return readInvalidHeader;
    checked->header = parseFileHeader(headerBytes);
    checked->pixelStart = headerStart + kHeaderBytes;

    ReadResult result =
        checkHeader(checked->header, &checked->encoding, &checked->ny, &checked->lineCount, &checked->layout);
    if (result != readOk) return result;
    checked->isFloat = checked->header.imageType != kWordImageType ? 1 : 0;
    report->encoding = checked->encoding->encoding;
    report->planeCount = static_cast<int64_t>(checked->header.nz) * checked->header.nf;

    const uint64_t pixelDataBytes = static_cast<uint64_t>(fileBytes) - kHeaderBytes;
    return checked->encoding->checkFits(file, checked->layout, pixelDataBytes, &report->cause);
}

// Sets up the record of a checked header; whatever the read leaves in the
// record and the list from then on goes back to the allocator it came from.
// A file refused before this leaves both as they were given.
bool setUpRecord(const CheckedHeader& checked, const ReadOptions& options, ImageRecord* record, AttributeList* list) {
    const FileHeader& header = checked.header;
    if (!setUpImageRecord(record, header.nx, checked.ny, header.nz, header.nf, checked.isFloat, header.grid,
                          header.imageType))
        return false;
    record->allocator = options.allocator;
    list->allocator = options.allocator;
    return true;
}

// The attribute blocks from where the stream is, after the pixel data.  A
// block that cannot be read or stored ends the pass; the pairs before it
// stay and the file still reads.  The list's storage takes what the memory
// limit leaves beside the pixels' `pixelMemory` bytes.
void readAttributes(FILE* file, int64_t fileEnd, const ReadOptions& options, uint64_t pixelMemory, ImageRecord* record,
                    AttributeList* list, ReadReport* report) {
    const uint64_t storageLimit = options.memoryLimit == 0            ? UINT64_MAX
                                  : options.memoryLimit > pixelMemory ? options.memoryLimit - pixelMemory
                                                                      : 0;
    report->attributesComplete = readAttributeBlocks(file, fileEnd, storageLimit, list) == readOk;
    applyAttributes(record, list);
}

ReadResult readSequence(FILE* file, int64_t knownBytes, const ReadOptions& options, ImageRecord* record,
                        AttributeList* list, ReadReport* report) {
    CheckedHeader checked;
    ReadResult result = readCheckedHeader(file, knownBytes, report, &checked);
    if (result != readOk) return result;
    const EncodingRow* const encoding = checked.encoding;
    KeptPixels kept;
    result = keptPixels(options, checked.header.nx, checked.ny, checked.lineCount, report->planeCount, checked.isFloat,
                        &kept);
    if (result != readOk) return result;
    result = checkMemoryLimit(options, kept.layout, report);
    if (result != readOk) return result;
    if (!setUpRecord(checked, options, record, list)) return readInvalidHeader;
    if (!options.skipPixels && encoding->checkBeforeMemory != nullptr) {
        result = encoding->checkBeforeMemory(file, *record, pixelMemoryBytes(options, kept.layout),
                                             stopCheckOf(options), &report->cause);
        if (result != readOk) return result;
    }

    // Every line as doubles, of an encoding that reads them whole: it asks
    // the host for their memory itself.
    const bool wholeAsDoubles = options.pixelsAsDoubles && !options.skipPixels && options.planes == nullptr &&
                                encoding->readWholeAsDoubles != nullptr;
    uint8_t* buffer = nullptr;
    if (!options.skipPixels) {
        if (!wholeAsDoubles) {
            result = allocatePixels(options, kept, record, &buffer);
            if (result != readOk) {
                report->cause = causeNoMemory;
                return result;
            }
        }
        report->bufferLines = kept.lines;
    }

    // A host that has asked to stop by now is not kept waiting for the
    // pixel data.
    if (stopAsked(stopCheckOf(options))) return readStopped;
    if (wholeAsDoubles)
        result = encoding->readWholeAsDoubles(file, *record, options, &buffer, &report->cause);
    else
        result = readPixelData(file, *encoding, options, record, buffer, checked.pixelStart, checked.fileEnd,
                               &report->cause);
    if (result != readOk) return result;
    readAttributes(file, checked.fileEnd, options, pixelMemoryBytes(options, kept.layout), record, list, report);
    return readOk;
}

// Hands each plane kept to the sink through a buffer of one plane.
ReadResult streamPixelData(FILE* file, const CheckedHeader& checked, const ReadOptions& options, const PlaneSink& sink,
                           const ImageRecord& record, const PixelLayout& plane, ReadCause* cause) {
    // A plane without pixels has nothing to hand on: its lines, if any, are
    // decoded (or passed over) all the same, for the faults of the data.
    const bool empty = plane.pixelCount == 0;
    uint8_t* const buffer = static_cast<uint8_t*>(allocateZeroed(options.allocator, empty ? 1 : plane.bufferBytes, 1));
    PlaneSlot* slots = nullptr;
    if (buffer != nullptr && options.planes != nullptr)
        slots = sortedPlaneSlots(options.planes, options.planeCount, options.allocator);
    if (buffer == nullptr || (options.planes != nullptr && slots == nullptr)) {
        releaseMemory(options.allocator, buffer);
        *cause = causeNoMemory;
        return readNoMemory;
    }
    PlaneStream stream{sink.takePlane, sink.context, false, 0};
    const LineOutput output{buffer,
                            false,
                            record.isFloat,
                            static_cast<size_t>(record.nx),
                            record.ny,
                            slots,
                            slots != nullptr ? options.planeCount : 0,
                            false,
                            empty ? nullptr : &stream,
                            stopCheckOf(options)};
    ReadResult result = readLinesInto(file, *checked.encoding, record, output, checked.pixelStart, false, cause);
    if (result == readOk && !empty && !handOnTheRest(output, static_cast<int64_t>(record.nz) * record.nf))
        result = readStopped;
    releaseMemory(options.allocator, slots);
    releaseMemory(options.allocator, buffer);
    return result;
}

ReadResult streamSequence(FILE* file, int64_t knownBytes, const ReadOptions& options, const PlaneSink& sink,
                          ImageRecord* record, AttributeList* list, ReadReport* report) {
    CheckedHeader checked;
    ReadResult result = readCheckedHeader(file, knownBytes, report, &checked);
    if (result != readOk) return result;
    if (options.planes != nullptr)
        for (size_t i = 0; i < options.planeCount; ++i)
            if (options.planes[i] >= static_cast<uint64_t>(report->planeCount)) return readBadPlanes;
    // One plane's buffer, or none for an image without planes (nz or nf 0),
    // whose plane may declare any size.
    PixelLayout plane;
    const int32_t planeLines = checked.lineCount > 0 ? checked.ny : 0;
    if (!computePixelLayout(checked.header.nx, planeLines, checked.isFloat, &plane)) return readInvalidHeader;
    result = checkMemoryLimit(options, plane, report);
    if (result != readOk) return result;
    if (!setUpRecord(checked, options, record, list)) return readInvalidHeader;

    // The attribute blocks first, past the pixel data, and back.
    result = checked.encoding->skip(file, *record, checked.pixelStart, checked.fileEnd, &report->cause);
    if (result != readOk) return result;
    readAttributes(file, checked.fileEnd, options, pixelMemoryBytes(options, plane), record, list, report);
    if (!seekFile(file, checked.pixelStart, SEEK_SET)) return readInvalidData;
    report->bufferLines = planeLines;
    if (sink.begin != nullptr && !sink.begin(sink.context, *record, *list, *report)) return readStopped;
    if (stopAsked(stopCheckOf(options))) return readStopped;
    return streamPixelData(file, checked, options, sink, *record, plane, &report->cause);
}

// Fills the report's failure from the result, as every read ends.
ReadResult finishReport(ReadResult result, ReadReport* report) {
    if (result != readNoMemory) report->cause = causeNone;
    report->failure = failureOf(result, report->cause);
    return result;
}

// Opens `path` as a regular file with a buffer of the reader's, runs `read`
// on it, and then tells whether the file changed while it was read.
// `pixels` is false for a read of the header and the blocks alone.
template <typename Read>
ReadResult readOpenedFile(const char* path, const ReadOptions& options, bool pixels, ReadReport* report, Read read) {
    FileIdentity opened{};
    FILE* file = openRegularFile(path, &opened);
    if (file == nullptr) {
        report->failure = failureCannotOpen;
        return readCannotOpen;
    }
    // A buffer larger than stdio's own, so that the packed code's small
    // windows and the attribute blocks cost few system calls.  Without the
    // pixels, only the header and the blocks are read, a few hundred bytes
    // each after a seek, and stdio fills its whole buffer after every seek:
    // a small one then, or each file would cost four reads of the large.
    const std::size_t bufferBytes = pixels ? kFileBufferBytes : kHeaderFileBufferBytes;
    void* fileBuffer = allocateBytes(options.allocator, bufferBytes);
    if (fileBuffer == nullptr || setvbuf(file, static_cast<char*>(fileBuffer), _IOFBF, bufferBytes) != 0) {
        fclose(file);
        releaseMemory(options.allocator, fileBuffer);
        report->cause = causeNoMemory;
        report->failure = failureNoMemory;
        return readNoMemory;
    }
    // A seek to where the stream is tells stdio its offset, which it does not
    // know after fdopen: without it a tell, and a seek back within the
    // buffer, would each cost a system call, the seek a read of the buffer
    // again (the length field of zlib data is read so, then read again).
    if (!seekFile(file, 0, SEEK_SET)) {
        fclose(file);
        releaseMemory(options.allocator, fileBuffer);
        report->failure = failureCannotOpen;
        return readCannotOpen;
    }
    ReadResult result = read(file, opened.bytes);
    // A file written while it was read gives pixels and blocks of neither
    // version, whatever the result: one fstat tells.
    FileIdentity now{};
    if (!fileIdentityOf(file, &now) || !sameFileState(opened, now)) {
        result = readInvalidData;
        report->cause = causeFileChanged;
        report->failure = failureFileChanged;
        report->bytesNeeded = 0;
        report->bytesAvailable = 0;
    }
    fclose(file);
    releaseMemory(options.allocator, fileBuffer);
    return result;
}

// Runs `read` on a stream over `size` bytes at `bytes`, whose size is known.
template <typename Read>
ReadResult readOpenedMemory(const void* bytes, std::size_t size, ReadReport* report, Read read) {
    // No stream over no bytes can be had everywhere; no bytes hold no header.
    if (size == 0 || bytes == nullptr) return finishReport(readInvalidHeader, report);
    FILE* file = openMemoryStream(bytes, size);
    if (file == nullptr) {
        report->cause = causeNoMemory;
        return finishReport(readNoMemory, report);
    }
    const ReadResult result = read(file, static_cast<int64_t>(size));
    fclose(file);
    return result;
}

ReadResult streamImage(FILE* file, int64_t knownBytes, const ReadOptions& options, const PlaneSink& sink,
                       ImageRecord* record, AttributeList* list, ReadReport* report) {
    *report = ReadReport{};
    return finishReport(streamSequence(file, knownBytes, options, sink, record, list, report), report);
}

// readImageStream, told the size of a stream at its start when known (-1).
ReadResult readStreamOf(FILE* file, int64_t knownBytes, const ReadOptions& options, ImageRecord* record,
                        AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    const ReadResult result = finishReport(readSequence(file, knownBytes, options, record, list, filled), filled);
    if (options.providePixels != nullptr) {
        // The host's memory stays the host's.
        record->floatPixels = nullptr;
        record->wordPixels = nullptr;
    }
    return result;
}

}  // namespace

ReadResult readImageStream(FILE* file, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                           ReadReport* report) {
    return readStreamOf(file, -1, options, record, list, report);
}

ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list, ReadReport* report) {
    return readImageStream(file, ReadOptions{}, record, list, report);
}

ReadResult readImageFile(const char* path, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                         ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    return readOpenedFile(path, options, !options.skipPixels, filled, [&](FILE* file, int64_t knownBytes) {
        return readStreamOf(file, knownBytes, options, record, list, filled);
    });
}

ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list) {
    return readImageFile(path, ReadOptions{}, record, list, nullptr);
}

ReadResult readImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, ImageRecord* record,
                           AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    return readOpenedMemory(bytes, size, filled, [&](FILE* file, int64_t knownBytes) {
        return readStreamOf(file, knownBytes, options, record, list, filled);
    });
}

ReadResult streamImageFile(const char* path, const ReadOptions& options, const PlaneSink& sink, ImageRecord* record,
                           AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    return readOpenedFile(path, options, true, filled, [&](FILE* file, int64_t knownBytes) {
        return streamImage(file, knownBytes, options, sink, record, list, filled);
    });
}

ReadResult streamImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, const PlaneSink& sink,
                             ImageRecord* record, AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    *filled = ReadReport{};
    return readOpenedMemory(bytes, size, filled, [&](FILE* file, int64_t knownBytes) {
        return streamImage(file, knownBytes, options, sink, record, list, filled);
    });
}

}  // namespace qvt
