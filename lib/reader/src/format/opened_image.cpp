#include "format/opened_image.h"

#include <cstring>

#include "codec/compressed_doubles.h"
#include "format/attribute_apply.h"
#include "format/attributes.h"
#include "output/line_output.h"
#include "output/line_reads.h"
#include "qvt/checked_size.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

// ---- The source --------------------------------------------------------------

ReadResult openPathSource(OpenedImage* image, const char* path) {
    RegularFile file{-1};
    if (path == nullptr || !openRegularFile(path, &file, &image->opened)) return readCannotOpen;
    image->source.kind = SourceKind::regularFile;
    image->source.file = file;
    image->source.bytes = image->opened.bytes;
    image->hasState = true;
    return readOk;
}

ReadResult openStreamSource(OpenedImage* image, FILE* stream) {
    if (!setUpStreamSource(stream, &image->source)) return readCannotOpen;
    image->hasState = streamIdentityOf(stream, &image->opened);
    return readOk;
}

ReadResult openMemorySource(OpenedImage* image, const void* bytes, std::size_t size) {
    // No bytes hold no header.
    if (size == 0 || bytes == nullptr || size > static_cast<uint64_t>(INT64_MAX)) return readInvalidHeader;
    setUpMemorySource(bytes, size, &image->source);
    return readOk;
}

ReadResult openCallbackSource(OpenedImage* image, const ImageSource& source) {
    if (source.readAt == nullptr || source.bytes > static_cast<uint64_t>(INT64_MAX)) return readCannotOpen;
    image->source.kind = SourceKind::callback;
    image->source.callback = source;
    image->source.bytes = static_cast<int64_t>(source.bytes);
    return readOk;
}

void closeSource(OpenedImage* image) {
    if (image->source.kind == SourceKind::regularFile) closeRegularFile(image->source.file);
    image->source.file = RegularFile{-1};
}

bool sourceUnchanged(OpenedImage& image) {
    switch (image.source.kind) {
        case SourceKind::regularFile: {
            FileIdentity now{};
            return fileIdentityOf(image.source.file, &now) && sameFileState(image.opened, now);
        }
        case SourceKind::stream: {
            if (!image.hasState) return true;
            FileIdentity now{};
            return streamIdentityOf(image.source.stream, &now) && sameFileState(image.opened, now);
        }
        case SourceKind::memory:
            return true;
        case SourceKind::callback:
            return image.source.callback.unchanged == nullptr ||
                   image.source.callback.unchanged(image.source.callback.context);
    }
    return false;
}

bool startSourceReader(OpenedImage& image, std::size_t bufferBytes, const Allocator& allocator, SourceReader* reader) {
    *reader = SourceReader{};
    reader->source = &image.source;
    // Memory is read in place, and a caller's stream has stdio's buffer.
    if (image.source.kind == SourceKind::memory || image.source.kind == SourceKind::stream || bufferBytes == 0)
        return true;
    // No more than the file holds: a small file in one read, and no memory
    // asked for bytes that are not there.
    if (static_cast<uint64_t>(image.source.bytes) < bufferBytes)
        bufferBytes = image.source.bytes > 0 ? static_cast<std::size_t>(image.source.bytes) : 1;
    reader->buffer = static_cast<uint8_t*>(allocateBytes(allocator, bufferBytes));
    reader->capacity = reader->buffer != nullptr ? bufferBytes : 0;
    return reader->buffer != nullptr;
}

void startSourceReaderIn(OpenedImage& image, uint8_t* buffer, std::size_t bufferBytes, SourceReader* reader) {
    *reader = SourceReader{};
    reader->source = &image.source;
    if (image.source.kind == SourceKind::memory || image.source.kind == SourceKind::stream) return;
    reader->buffer = buffer;
    reader->capacity = bufferBytes;
}

void endSourceReader(SourceReader* reader, const Allocator& allocator) {
    releaseMemory(allocator, reader->buffer);
    *reader = SourceReader{};
}

// ---- The header ------------------------------------------------------------------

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

}  // namespace

ReadResult readCheckedHeader(OpenedImage& image, SourceReader* reader, ReadReport* report) {
    CheckedHeader& checked = image.checked;
    uint8_t headerBytes[kHeaderBytes];
    if (!seekTo(reader, 0) || readBytes(reader, headerBytes, kHeaderBytes) != kHeaderBytes)
        return readFailed(*reader) && image.source.kind == SourceKind::callback ? readCannotOpen : readInvalidHeader;
    checked.header = parseFileHeader(headerBytes);
    checked.pixelStart = kHeaderBytes;

    ReadResult result =
        checkHeader(checked.header, &checked.encoding, &checked.ny, &checked.lineCount, &checked.layout);
    if (result != readOk) return result;
    checked.isFloat = checked.header.imageType != kWordImageType ? 1 : 0;
    report->encoding = checked.encoding->encoding;
    report->planeCount = static_cast<int64_t>(checked.header.nz) * checked.header.nf;

    const uint64_t pixelDataBytes = static_cast<uint64_t>(image.source.bytes) - kHeaderBytes;
    return checked.encoding->checkFits(reader, checked.layout, pixelDataBytes, &report->cause);
}

bool setUpRecordOf(const OpenedImage& image, const Allocator& allocator, ImageRecord* record, AttributeList* list) {
    const CheckedHeader& checked = image.checked;
    const FileHeader& header = checked.header;
    if (!setUpImageRecord(record, header.nx, checked.ny, header.nz, header.nf, checked.isFloat, header.grid,
                          header.imageType))
        return false;
    record->allocator = allocator;
    list->allocator = allocator;
    return true;
}

// ---- What a read keeps ----------------------------------------------------------

uint64_t pixelMemoryBytes(const ReadOptions& options, const PixelLayout& layout) {
    uint64_t hostBytes = 0;
    uint64_t needed = 0;
    const bool fits = checkedMultiply<uint64_t>(layout.pixelCount, options.hostBytesPerPixel, &hostBytes) &&
                      checkedAdd<uint64_t>(hostBytes, layout.bufferBytes, &needed);
    return fits ? needed : UINT64_MAX;
}

ReadResult checkMemoryLimit(const ReadOptions& options, const PixelLayout& layout, ReadReport* report) {
    if (options.memoryLimit == 0) return readOk;
    const uint64_t needed = pixelMemoryBytes(options, layout);
    if (needed <= options.memoryLimit) return readOk;
    report->cause = causeNoMemory;
    report->bytesNeeded = needed;
    report->bytesAvailable = options.memoryLimit;
    return readNoMemory;
}

uint64_t storageLimitOf(const ReadOptions& options, const PixelLayout& layout) {
    if (options.memoryLimit == 0) return UINT64_MAX;
    const uint64_t pixels = pixelMemoryBytes(options, layout);
    return options.memoryLimit > pixels ? options.memoryLimit - pixels : 0;
}

ReadResult checkKeptPixels(const OpenedImage& image, const ReadOptions& options, int32_t* keptLines, PixelLayout* kept,
                           ReadReport* report) {
    const CheckedHeader& checked = image.checked;
    const int64_t planeCount = static_cast<int64_t>(checked.header.nz) * checked.header.nf;
    if (options.skipPixels) {
        *keptLines = 0;
    } else if (options.planes != nullptr) {
        for (size_t i = 0; i < options.planeCount; ++i)
            if (options.planes[i] >= static_cast<uint64_t>(planeCount)) return readBadPlanes;
        uint64_t lines = 0;
        if (!checkedMultiply<uint64_t>(static_cast<uint64_t>(checked.ny), options.planeCount, &lines) ||
            lines > INT32_MAX)
            return readInvalidHeader;
        *keptLines = static_cast<int32_t>(lines);
    } else {
        *keptLines = checked.lineCount;
    }
    if (!computePixelLayout(checked.header.nx, *keptLines, checked.isFloat, kept)) return readInvalidHeader;
    return checkMemoryLimit(options, *kept, report);
}

// ---- The pixel data -------------------------------------------------------------

namespace {

// The zero-filled buffer of `kept`, from the host's providePixels or from
// the allocator, in the record's pointer of its type; doubles come from
// providePixels only.  An empty buffer still gets one element.
ReadResult allocatePixels(const ReadOptions& options, const PixelLayout& kept, ImageRecord* record, uint8_t** buffer) {
    const size_t elements = kept.pixelCount > 0 ? kept.pixelCount : 1;
    void* pixels = nullptr;
    if (options.pixelsAsDoubles) {
        pixels = provideDoubles(options, kept.pixelCount);
    } else {
        pixels = options.providePixels != nullptr
                     ? options.providePixels(options.provideContext, elements * kept.bytesPerPixel)
                     : allocateZeroed(options.allocator, elements, kept.bytesPerPixel);
        if (pixels != nullptr) setPixelBuffer(record, pixels);
    }
    *buffer = static_cast<uint8_t*>(pixels);
    return pixels != nullptr ? readOk : readNoMemory;
}

// The pixels kept line by line: the planes asked for, or doubles.
ReadResult readKeptLines(SourceReader* reader, const EncodingRow& encoding, const ImageRecord& record,
                         const ReadOptions& options, const PixelLayout& kept, uint8_t* buffer, int64_t pixelStart,
                         PixelIndex* index, ReadCause* cause) {
    // The doubles' bytes, which the checks before the allocation have found
    // to fit.
    const bool large = kept.pixelCount * sizeof(double) >= kStoresPastCachesBytes;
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
    const ReadResult result = readLinesInto(reader, encoding, record, output, pixelStart, threaded, index, cause);
    releaseMemory(options.allocator, slots);
    return result;
}

// Whether the planes asked for begin with every plane of the file, in file
// order: their buffer then starts as the whole image's does, and the whole
// read (the exact inflater for zlib, one pass over raw and packed data)
// fills it.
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
ReadResult readChoiceWhole(SourceReader* reader, const EncodingRow& encoding, const ReadOptions& options,
                           ImageRecord* record, uint8_t* buffer, PixelIndex* index, ReadCause* cause) {
    const ReadResult result = encoding.readWhole(reader, record, stopCheckOf(options), index, cause);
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

}  // namespace

ReadResult readPixelsOf(const OpenedImage& image, SourceReader* reader, const ReadOptions& options, int32_t keptLines,
                        const PixelLayout& kept, PixelIndex* index, ImageRecord* record, ReadReport* report) {
    const EncodingRow& encoding = *image.checked.encoding;
    const int64_t pixelStart = image.checked.pixelStart;
    ReadCause* const cause = &report->cause;
    // Every line as doubles, of an encoding that reads them whole: it asks
    // the host for their memory itself.  A choice of every plane once, in
    // file order (plane 0 of a one-plane file), is the whole image.
    const bool everyPlaneOnce = options.planes != nullptr &&
                                options.planeCount == static_cast<uint64_t>(record->nz) * record->nf &&
                                choiceStartsWithEveryPlane(options, *record);
    const bool wholeAsDoubles = options.pixelsAsDoubles && (options.planes == nullptr || everyPlaneOnce) &&
                                encoding.readWholeAsDoubles != nullptr;
    // Data that would make the host touch far more memory than they
    // plausibly fill are checked first, before any of it is asked for.
    if (encoding.checkBeforeMemory != nullptr) {
        if (!seekTo(reader, pixelStart)) return readInvalidData;
        const ReadResult checked =
            encoding.checkBeforeMemory(reader, *record, pixelMemoryBytes(options, kept), stopCheckOf(options), cause);
        if (checked != readOk) return checked;
    }
    uint8_t* buffer = nullptr;
    if (!wholeAsDoubles && allocatePixels(options, kept, record, &buffer) != readOk) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    report->bufferLines = keptLines;
    // A host that has asked to stop by now is not kept waiting for the
    // pixel data.
    if (stopAsked(stopCheckOf(options))) return readStopped;
    if (!seekTo(reader, pixelStart)) return readInvalidData;
    if (wholeAsDoubles) return encoding.readWholeAsDoubles(reader, *record, options, &buffer, cause);
    if (!options.pixelsAsDoubles && options.planes != nullptr && choiceStartsWithEveryPlane(options, *record))
        return readChoiceWhole(reader, encoding, options, record, buffer, index, cause);
    if (options.pixelsAsDoubles || options.planes != nullptr)
        return readKeptLines(reader, encoding, *record, options, kept, buffer, pixelStart, index, cause);
    return encoding.readWhole(reader, record, stopCheckOf(options), index, cause);
}

void readAttributesInto(SourceReader* reader, uint64_t storageLimit, ImageRecord* record, AttributeList* list,
                        ReadReport* report) {
    // A block that cannot be read or stored ends the pass; the pairs before
    // it stay and the file still reads.
    report->attributesComplete = readAttributeBlocks(reader, storageLimit, list) == readOk;
    applyAttributes(record, list);
}

// ---- A plane at a time ----------------------------------------------------------

namespace {

// A streamed read of doubles: each plane of the file's pixels widened into
// the doubles' buffer before it is handed on.
struct WidenedPlanes {
    bool (*takePlane)(void* context, uint32_t plane, const void* pixels);
    void* context;
    double* doubles;
    size_t pixelCount;
    int32_t isFloat;
};

bool takeWidened(void* context, uint32_t plane, const void* pixels) {
    WidenedPlanes& widened = *static_cast<WidenedPlanes*>(context);
    widenToDoubles(static_cast<const uint8_t*>(pixels), widened.pixelCount, widened.isFloat, widened.doubles, false);
    return widened.takePlane(widened.context, plane, widened.doubles);
}

}  // namespace

ReadResult streamPixelsOf(const OpenedImage& image, SourceReader* reader, const ReadOptions& options,
                          bool (*takePlane)(void* context, uint32_t plane, const void* pixels), void* context,
                          const ImageRecord& record, PixelIndex* index, ReadCause* cause) {
    // One plane's buffer, or none for an image without planes (nz or nf 0),
    // whose plane may declare any size.
    PixelLayout plane;
    computePixelLayout(record.nx, record.lineCount > 0 ? record.ny : 0, record.isFloat, &plane);
    // A plane without pixels has nothing to hand on: its lines, if any, are
    // decoded (or passed over) all the same, for the faults of the data.
    const bool empty = plane.pixelCount == 0;
    // The buffer the planes are decoded into, and the one they are handed
    // on in: the host's, when it gives one, or the allocator's.
    const bool fromHost = options.providePixels != nullptr;
    const size_t handedBytes =
        (empty ? 1 : plane.pixelCount) * (options.pixelsAsDoubles ? sizeof(double) : plane.bytesPerPixel);
    uint8_t* const handed = static_cast<uint8_t*>(fromHost ? options.providePixels(options.provideContext, handedBytes)
                                                           : allocateZeroed(options.allocator, handedBytes, 1));
    uint8_t* decoded = handed;
    if (handed != nullptr && options.pixelsAsDoubles)
        decoded = static_cast<uint8_t*>(allocateZeroed(options.allocator, empty ? 1 : plane.bufferBytes, 1));
    PlaneSlot* slots = nullptr;
    if (decoded != nullptr && options.planes != nullptr)
        slots = sortedPlaneSlots(options.planes, options.planeCount, options.allocator);
    const auto release = [&] {
        releaseMemory(options.allocator, slots);
        if (decoded != handed) releaseMemory(options.allocator, decoded);
        if (!fromHost) releaseMemory(options.allocator, handed);
    };
    if (handed == nullptr || decoded == nullptr || (options.planes != nullptr && slots == nullptr)) {
        release();
        *cause = causeNoMemory;
        return readNoMemory;
    }
    WidenedPlanes widened{takePlane, context, reinterpret_cast<double*>(handed), plane.pixelCount, record.isFloat};
    PlaneStream stream{options.pixelsAsDoubles ? takeWidened : takePlane,
                       options.pixelsAsDoubles ? static_cast<void*>(&widened) : context, false, 0};
    const LineOutput output{decoded,
                            false,
                            record.isFloat,
                            static_cast<size_t>(record.nx),
                            record.ny,
                            slots,
                            slots != nullptr ? options.planeCount : 0,
                            false,
                            empty ? nullptr : &stream,
                            stopCheckOf(options)};
    ReadResult result = seekTo(reader, image.checked.pixelStart) ? readOk : readInvalidData;
    if (result == readOk)
        result = readLinesInto(reader, *image.checked.encoding, record, output, image.checked.pixelStart, false, index,
                               cause);
    if (result == readOk && !empty && !handOnTheRest(output, static_cast<int64_t>(record.nz) * record.nf))
        result = readStopped;
    release();
    return result;
}

void releasePixelIndex(PixelIndex* index) {
    releaseMemory(index->allocator, index->planeStarts);
    index->planeStarts = nullptr;
    index->startCount = 0;
    index->startCapacity = 0;
    releaseInflatePoints(&index->inflate, index->allocator);
}

}  // namespace qvt
