// The entries of qvt/image.h over the image of format/opened_image.h: the
// open runs the steps up to the attribute blocks once, each read the checks
// of what it keeps and the pixel data, through the image's index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "format/opened_image.h"
#include "qvt/image.h"
#include "qvt/vocabulary.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

namespace {

// A caller's record of options: every field this reader knows, from a
// caller built against this header or an older one (a smaller structSize;
// the fields it did not know keep their defaults).  False for a record
// smaller than the first version's, or larger than this reader knows (a
// newer caller's, whose fields this reader could not honour).
template <typename Record>
bool takeRecord(const Record* given, std::size_t firstSize, Record* taken) {
    *taken = Record{};
    if (given == nullptr) return true;
    if (given->structSize < firstSize || given->structSize > sizeof(Record)) return false;
    std::memcpy(static_cast<void*>(taken), given, given->structSize);
    taken->structSize = sizeof(Record);
    return true;
}

// The sizes of the first versions of the records, which every later reader
// takes.
constexpr std::size_t kFirstOpenOptionsSize = sizeof(OpenOptions);
constexpr std::size_t kFirstImageSourceSize = sizeof(ImageSource);
constexpr std::size_t kFirstPlaneRequestSize = sizeof(PlaneRequest);
constexpr std::size_t kFirstReadDetailsSize = sizeof(ReadDetails);
constexpr std::size_t kFirstImageFactsSize = sizeof(ImageFacts);

ReadFailure failureOfReport(ReadResult result, const ReadReport& report) {
    return result == readOk                ? failureNone
           : report.failure != failureNone ? report.failure
                                           : failureOf(result, result == readNoMemory ? report.cause : causeNone);
}

void destroyImage(OpenedImage* image) {
    const Allocator allocator = image->allocator;
    releasePixelIndex(&image->index);
    freeAttributeList(&image->list);
    closeSource(image);
    image->~OpenedImage();
    releaseMemory(allocator, image);
}

// The steps of the open after the source: the header and its checks
// through a reader that takes the header and the field after it in one read
// (for a caller's object, exactly what is needed, no pixel byte more), the
// pass over raw or zlib data through the same reader (a seek), or over the
// packed code through one of a larger buffer, then the blocks through one
// of the blocks' size at most: on the stack for the few hundred bytes most
// files have.
// ---- Reads -------------------------------------------------------------------------

// The ReadOptions of a request on `image`.
ReadOptions optionsOf(const OpenedImage& image, const PlaneRequest& request) {
    ReadOptions options{};
    options.memoryLimit = request.memoryLimit;
    options.hostBytesPerPixel = request.hostBytesPerPixel;
    options.planes = request.planes;
    options.planeCount = request.planes != nullptr ? request.planeCount : 0;
    options.pixelsAsDoubles = request.asDoubles;
    options.singleThread = request.singleThread;
    options.keepGoing = request.keepGoing;
    options.keepGoingContext = request.keepGoingContext;
    options.providePixels = request.providePixels;
    options.provideContext = request.provideContext;
    options.allocator = image.allocator;
    return options;
}

// The bytes a read of `kept` asks for: one pixel's at least.
uint64_t bytesOfRead(const PixelLayout& kept, bool asDoubles) {
    return (kept.pixelCount > 0 ? kept.pixelCount : 1) * (asDoubles ? sizeof(double) : kept.bytesPerPixel);
}

// The caller's memory of readPlanesInto, handed out as providePixels hands
// out the host's: zero-filled where the decoder may leave bytes unwritten
// (the lines of a zlib stream that ends early).
struct CallerMemory {
    void* into;
    bool zeroed;
};

void* provideCallerMemory(void* context, std::size_t bytes) {
    const CallerMemory& memory = *static_cast<const CallerMemory*>(context);
    if (memory.zeroed && memory.into != nullptr) std::memset(memory.into, 0, bytes);
    return memory.into;
}

void fillDetails(const ReadReport& report, ReadDetails* details) {
    if (details == nullptr || details->structSize < kFirstReadDetailsSize) return;
    details->bytesNeeded = report.bytesNeeded;
    details->bytesAvailable = report.bytesAvailable;
    details->bufferLines = report.bufferLines;
}

// What every read takes first: its request, and its checks.
struct ReadStart {
    PlaneRequest request;
    ReadOptions options;
    ReadReport report{};
    int32_t keptLines = 0;
    PixelLayout kept{};
};

ReadFailure startRead(const OpenedImage* image, const PlaneRequest* given, ReadStart* read) {
    if (image == nullptr || !takeRecord(given, kFirstPlaneRequestSize, &read->request)) return failureBadRequest;
    read->options = optionsOf(*image, read->request);
    const ReadResult checked = checkKeptPixels(*image, read->options, &read->keptLines, &read->kept, &read->report);
    return checked == readOk ? failureNone : failureOf(checked, checked == readNoMemory ? causeNoMemory : causeNone);
}

// ---- A read in the open's pass ------------------------------------------------

// A read of every plane made in the open's pass over the pixel data, for
// openImageAndRead: set up once the header is read, when the encoding's
// pass can decode (`decoding`), and finished after the open.  Its checks
// and its memory come first; a read that fails them is left to readPlanes
// after the open, so that the open's failures come first.  Doubles are left
// to readPlanes too, which decodes on a second thread while the calling
// one widens: faster than a pass that would decode and widen in turn.
struct PassRead {
    const PlaneRequest* given = nullptr;
    OpenedImage** published = nullptr;  // named once the header is read, for providePixels
    Allocator allocator{};              // the image's, which the pass's memory comes from
    ReadStart read;
    bool decoding = false;
    bool noMemory = false;  // the read's memory could not be had: its failure after the open
    bool fromHost = false;
    uint8_t* pixels = nullptr;  // the read's memory, every plane's from its start
    std::size_t planeBytes = 0;
};

// The request's checks, then its memory; true when the pass decodes into
// it.
bool startPassRead(OpenedImage& image, PassRead* pass) {
    if (image.checked.encoding->skipDecoding == nullptr) return false;
    if (startRead(&image, pass->given, &pass->read) != failureNone) return false;
    const ReadOptions& options = pass->read.options;
    if (options.pixelsAsDoubles) return false;
    const int64_t planeCount = static_cast<int64_t>(image.record.nz) * image.record.nf;
    if (options.planes != nullptr) {
        if (options.planeCount < static_cast<uint64_t>(planeCount)) return false;
        for (int64_t k = 0; k < planeCount; ++k)
            if (options.planes[k] != static_cast<uint64_t>(k)) return false;
    }
    PixelLayout plane{};
    computePixelLayout(image.record.nx, image.record.lineCount > 0 ? image.record.ny : 0, image.record.isFloat, &plane);
    pass->planeBytes = plane.bufferBytes;
    const uint64_t bytes = bytesOfRead(pass->read.kept, false);
    *pass->published = &image;
    pass->allocator = image.allocator;
    pass->fromHost = options.providePixels != nullptr;
    pass->pixels =
        static_cast<uint8_t*>(pass->fromHost ? options.providePixels(options.provideContext, bytes)
                                             : allocateZeroed(image.allocator, static_cast<std::size_t>(bytes), 1));
    if (pass->pixels == nullptr) {
        pass->noMemory = true;
        return false;
    }
    pass->read.report.bufferLines = pass->read.keptLines;
    pass->decoding = true;
    return true;
}

// The open's stop and the read's, both asked.
struct PassStops {
    StopCheck open;
    StopCheck read;
};

bool keepGoingBoth(void* context) {
    const PassStops& stops = *static_cast<const PassStops*>(context);
    return !stopAsked(stops.open) && !stopAsked(stops.read);
}

StopCheck passStopOf(const PassRead& pass, const StopCheck& openStop, PassStops* both) {
    const StopCheck readStop = stopCheckOf(pass.read.options);
    if (readStop.keepGoing == nullptr) return openStop;
    if (openStop.keepGoing == nullptr) return readStop;
    *both = PassStops{openStop, readStop};
    return StopCheck{keepGoingBoth, both};
}

// Gives back the pixels of a read in the pass that the caller does not get.
void dropPassRead(PassRead* pass) {
    if (!pass->fromHost) releaseMemory(pass->allocator, pass->pixels);
    pass->pixels = nullptr;
}

ReadResult openSteps(OpenedImage& image, const OpenOptions& options, PassRead* passRead, ReadReport* report) {
    const Allocator& allocator = image.allocator;
    uint8_t headBuffer[kOpenHeadBytes];
    SourceReader head;
    startSourceReaderIn(image, headBuffer, image.source.kind == SourceKind::callback ? 0 : sizeof headBuffer, &head);
    ReadResult result = readCheckedHeader(image, &head, report);
    if (result == readOk && !setUpRecordOf(image, allocator, &image.record, &image.list)) result = readInvalidHeader;
    const StopCheck stop{options.keepGoing, options.keepGoingContext};
    if (result == readOk && stopAsked(stop)) result = readStopped;
    if (result != readOk) return result;
    image.index.allocator = allocator;
    image.index.keepsStarts = true;
    image.index.keepsInflatePoints = true;

    const bool packed = image.checked.encoding->encoding == encodingPacked;
    SourceReader pass;
    if (packed && !startSourceReader(image, kFileBufferBytes, allocator, &pass)) {
        report->cause = causeNoMemory;
        return readNoMemory;
    }
    SourceReader* const over = packed ? &pass : &head;
    result = seekTo(over, image.checked.pixelStart) ? readOk : readInvalidData;
    const bool decoding = result == readOk && passRead != nullptr && startPassRead(image, passRead);
    if (result == readOk && decoding) {
        PassStops both;
        result = image.checked.encoding->skipDecoding(over, image.record, &image.index,
                                                      passStopOf(*passRead, stop, &both), passRead->pixels);
    } else if (result == readOk) {
        result = image.checked.encoding->skip(over, image.record, image.checked.pixelStart, &image.index, stop,
                                              &report->cause);
    }
    if (result == readOk && stopAsked(stop)) result = readStopped;
    uint8_t blocksBuffer[kOpenBlocksStackBytes];
    if (result == readOk && !packed) {
        if (bytesLeft(head) <= static_cast<int64_t>(sizeof blocksBuffer)) {
            startSourceReaderIn(image, blocksBuffer, sizeof blocksBuffer, &pass);
        } else if (!startSourceReader(image, kHeaderFileBufferBytes, allocator, &pass)) {
            report->cause = causeNoMemory;
            result = readNoMemory;
        }
        seekTo(&pass, positionOf(head));
    }
    if (result == readOk) {
        readAttributesInto(&pass, options.memoryLimit == 0 ? UINT64_MAX : options.memoryLimit, &image.record,
                           &image.list, report);
        image.attributesComplete = report->attributesComplete;
    }
    if (pass.buffer != blocksBuffer) endSourceReader(&pass, allocator);
    return result;
}

template <typename Open>
ReadFailure openImage(const OpenOptions* given, OpenedImage** opened, Open open, PassRead* passRead = nullptr) {
    if (opened == nullptr) return failureBadRequest;
    *opened = nullptr;
    OpenOptions options;
    if (!takeRecord(given, kFirstOpenOptionsSize, &options)) return failureBadRequest;
    void* memory = allocateZeroed(options.allocator, 1, sizeof(OpenedImage));
    if (memory == nullptr) return failureNoMemory;
    OpenedImage* const image = new (memory) OpenedImage();
    image->allocator = options.allocator;
    ReadReport report{};
    ReadResult result = open(image);
    const bool sourceOpen = result == readOk;
    if (result == readOk) result = openSteps(*image, options, passRead, &report);
    ReadFailure failure = failureOfReport(result, report);
    // A change seen at the open's end is its verdict, whatever its steps
    // found, as for a read: a file cut in its packed code fails the pass.
    if (sourceOpen && !sourceUnchanged(*image)) failure = failureFileChanged;
    if (failure != failureNone) {
        destroyImage(image);
        *opened = nullptr;  // named to providePixels by a read in the pass
        return failure;
    }
    *opened = image;
    return failureNone;
}

// The pixel data of a checked read, into memory of `read.options`, then the
// file's state.  `*record` (a copy of the image's) names the memory when it
// came from the allocator.
// The buffer of a read's reader: the packed code's windows need one; raw and
// zlib data are read in pieces of a plane or more, straight where they go.
std::size_t readBufferOf(const OpenedImage& image) {
    return image.checked.encoding->encoding == encodingPacked ? kFileBufferBytes : 0;
}

ReadFailure readChecked(OpenedImage* image, ReadStart& read, ImageRecord* record) {
    *record = image->record;
    record->allocator = image->allocator;
    SourceReader reader;
    if (!startSourceReader(*image, readBufferOf(*image), image->allocator, &reader)) return failureNoMemory;
    const ReadResult result =
        readPixelsOf(*image, &reader, read.options, read.keptLines, read.kept, &image->index, record, &read.report);
    endSourceReader(&reader, image->allocator);
    if (!sourceUnchanged(*image)) return failureFileChanged;
    return failureOfReport(result, read.report);
}

// The open of `open` and a read of `given` in one: in the open's pass when
// startPassRead takes it, otherwise readPlanes after the open.  Any failure
// closes the image and gives back the read's memory.
template <typename Open>
ReadFailure openAndRead(const OpenOptions* options, const PlaneRequest* given, OpenedImage** opened,
                        ImagePixels* pixels, ReadDetails* details, Open open) {
    if (pixels != nullptr) *pixels = ImagePixels{};
    PassRead pass;
    pass.given = given;
    pass.published = opened;
    ReadFailure failure = openImage(options, opened, open, pixels != nullptr ? &pass : nullptr);
    if (failure != failureNone) {
        dropPassRead(&pass);
        return failure;
    }
    if (pass.decoding) {
        // The planes asked for after every plane are copies of planes read.
        const ReadOptions& read = pass.read.options;
        const std::size_t planeCount = static_cast<std::size_t>((*opened)->record.nz) * (*opened)->record.nf;
        for (std::size_t i = planeCount; i < read.planeCount; ++i)
            std::memcpy(pass.pixels + i * pass.planeBytes, pass.pixels + read.planes[i] * pass.planeBytes,
                        pass.planeBytes);
        // As readPlanes gives them: host memory is not named.
        pixels->bytes = pass.fromHost ? 0 : static_cast<std::size_t>(bytesOfRead(pass.read.kept, false));
        pixels->allocator = (*opened)->allocator;
        pixels->fromHost = pass.fromHost;
        pixels->pixels = pass.fromHost ? nullptr : pass.pixels;
        fillDetails(pass.read.report, details);
        return failureNone;
    }
    if (pass.noMemory) {
        // As readPlanes fails when its memory cannot be had.
        failure = failureNoMemory;
        fillDetails(pass.read.report, details);
    } else {
        failure = readPlanes(*opened, given, pixels, details);
    }
    dropPassRead(&pass);
    if (failure != failureNone) {
        releasePixels(pixels);
        closeImage(*opened);
        *opened = nullptr;
    }
    return failure;
}

}  // namespace

ReadFailure openImageFileAndRead(const char* path, const OpenOptions* options, const PlaneRequest* request,
                                 OpenedImage** image, ImagePixels* pixels, ReadDetails* details) {
    return openAndRead(options, request, image, pixels, details,
                       [&](OpenedImage* opened) { return openPathSource(opened, path); });
}

ReadFailure openImageStreamAndRead(FILE* stream, const OpenOptions* options, const PlaneRequest* request,
                                   OpenedImage** image, ImagePixels* pixels, ReadDetails* details) {
    return openAndRead(options, request, image, pixels, details,
                       [&](OpenedImage* opened) { return openStreamSource(opened, stream); });
}

ReadFailure openImageMemoryAndRead(const void* bytes, std::size_t size, const OpenOptions* options,
                                   const PlaneRequest* request, OpenedImage** image, ImagePixels* pixels,
                                   ReadDetails* details) {
    return openAndRead(options, request, image, pixels, details,
                       [&](OpenedImage* opened) { return openMemorySource(opened, bytes, size); });
}

ReadFailure openImageSourceAndRead(const ImageSource* source, const OpenOptions* options, const PlaneRequest* request,
                                   OpenedImage** image, ImagePixels* pixels, ReadDetails* details) {
    ImageSource taken;
    if (source == nullptr || !takeRecord(source, kFirstImageSourceSize, &taken)) {
        if (image != nullptr) *image = nullptr;
        if (pixels != nullptr) *pixels = ImagePixels{};
        return failureBadRequest;
    }
    return openAndRead(options, request, image, pixels, details,
                       [&](OpenedImage* opened) { return openCallbackSource(opened, taken); });
}

ReadFailure openImageFile(const char* path, const OpenOptions* options, OpenedImage** image) {
    return openImage(options, image, [&](OpenedImage* opened) { return openPathSource(opened, path); });
}

ReadFailure openImageStream(FILE* stream, const OpenOptions* options, OpenedImage** image) {
    return openImage(options, image, [&](OpenedImage* opened) { return openStreamSource(opened, stream); });
}

ReadFailure openImageMemory(const void* bytes, std::size_t size, const OpenOptions* options, OpenedImage** image) {
    return openImage(options, image, [&](OpenedImage* opened) { return openMemorySource(opened, bytes, size); });
}

ReadFailure openImageSource(const ImageSource* source, const OpenOptions* options, OpenedImage** image) {
    ImageSource taken;
    if (source == nullptr || !takeRecord(source, kFirstImageSourceSize, &taken)) {
        if (image != nullptr) *image = nullptr;
        return failureBadRequest;
    }
    return openImage(options, image, [&](OpenedImage* opened) { return openCallbackSource(opened, taken); });
}

void closeImage(OpenedImage* image) {
    if (image != nullptr) destroyImage(image);
}

const ImageRecord& openedRecord(const OpenedImage* image) { return image->record; }

const AttributeList& openedAttributes(const OpenedImage* image) { return image->list; }

const ImageAxes& openedAxes(const OpenedImage* image) {
    OpenedImage& made = *const_cast<OpenedImage*>(image);
    std::call_once(made.axesMade, [&made] { made.axes = imageAxesOf(made.record, made.list); });
    return made.axes;
}

ReadFailure openedFacts(const OpenedImage* image, ImageFacts* facts) {
    if (image == nullptr || facts == nullptr || facts->structSize < kFirstImageFactsSize ||
        facts->structSize > sizeof(ImageFacts))
        return failureBadRequest;
    ImageFacts found;
    found.encoding = image->checked.encoding->encoding;
    found.planeCount = static_cast<int64_t>(image->record.nz) * image->record.nf;
    PixelLayout plane{};
    computePixelLayout(image->record.nx, image->record.ny, image->record.isFloat, &plane);
    found.planeBytes = plane.bufferBytes;
    found.attributesComplete = image->attributesComplete;
    found.sourceBytes = static_cast<uint64_t>(image->source.bytes);
    found.hasFileTimes = image->hasState;
    found.modifiedSeconds = image->opened.modifiedSeconds;
    found.modifiedNanoseconds = image->opened.modifiedNanoseconds;
    found.structSize = facts->structSize;
    std::memcpy(static_cast<void*>(facts), &found, facts->structSize);
    return failureNone;
}

ReadFailure rawPlaneSpan(const OpenedImage* image, uint32_t plane, uint64_t* offset, uint64_t* bytes) {
    if (image == nullptr || offset == nullptr || bytes == nullptr) return failureBadRequest;
    if (static_cast<int64_t>(plane) >= static_cast<int64_t>(image->record.nz) * image->record.nf)
        return failureBadPlanes;
    if (image->checked.encoding->encoding != encodingRaw) return failureBadRequest;
    // The open found that the file holds every plane.
    PixelLayout layout{};
    computePixelLayout(image->record.nx, image->record.ny, image->record.isFloat, &layout);
    *bytes = layout.bufferBytes;
    *offset = static_cast<uint64_t>(image->source.kind == SourceKind::stream ? image->source.streamStart : 0) +
              static_cast<uint64_t>(image->checked.pixelStart) + uint64_t{plane} * layout.bufferBytes;
    return failureNone;
}

ReadFailure checkUnchanged(const OpenedImage* image) {
    if (image == nullptr) return failureBadRequest;
    return sourceUnchanged(*const_cast<OpenedImage*>(image)) ? failureNone : failureFileChanged;
}

ReadFailure planeReadBytes(const OpenedImage* image, const PlaneRequest* request, uint64_t* bytes) {
    if (bytes == nullptr) return failureBadRequest;
    ReadStart read;
    const ReadFailure failure = startRead(image, request, &read);
    *bytes = failure == failureNone ? bytesOfRead(read.kept, read.request.asDoubles) : 0;
    return failure;
}

ReadFailure readPlanesInto(OpenedImage* image, const PlaneRequest* request, void* into, std::size_t intoBytes,
                           ReadDetails* details) {
    ReadStart read;
    ReadFailure failure = startRead(image, request, &read);
    if (failure == failureNone && read.request.providePixels != nullptr) failure = failureBadRequest;
    const uint64_t needed = failure == failureNone ? bytesOfRead(read.kept, read.request.asDoubles) : 0;
    if (failure == failureNone && (into == nullptr || intoBytes < needed)) {
        read.report.bytesNeeded = needed;
        read.report.bytesAvailable = into != nullptr ? intoBytes : 0;
        failure = failureNoMemory;
    }
    if (failure == failureNone) {
        CallerMemory memory{into,
                            image->checked.encoding->encoding == encodingCompressed && read.options.planes != nullptr};
        read.options.providePixels = provideCallerMemory;
        read.options.provideContext = &memory;
        ImageRecord record;
        failure = readChecked(image, read, &record);
    }
    fillDetails(read.report, details);
    return failure;
}

ReadFailure readPlanes(OpenedImage* image, const PlaneRequest* request, ImagePixels* pixels, ReadDetails* details) {
    if (pixels == nullptr) return failureBadRequest;
    *pixels = ImagePixels{};
    ReadStart read;
    ReadFailure failure = startRead(image, request, &read);
    if (failure == failureNone) {
        // Doubles come from providePixels only, in a read of the options;
        // without it the image's allocator gives them.
        struct Doubles {
            const Allocator* allocator;
            void* pixels;
        } doubles{&image->allocator, nullptr};
        const bool host = read.request.providePixels != nullptr;
        if (!host && read.request.asDoubles) {
            read.options.providePixels = [](void* context, std::size_t bytes) -> void* {
                Doubles& d = *static_cast<Doubles*>(context);
                d.pixels = allocateZeroed(*d.allocator, bytes, 1);
                return d.pixels;
            };
            read.options.provideContext = &doubles;
        }
        ImageRecord record;
        failure = readChecked(image, read, &record);
        pixels->bytes = static_cast<std::size_t>(bytesOfRead(read.kept, read.request.asDoubles));
        pixels->allocator = image->allocator;
        pixels->fromHost = host;
        if (host)
            pixels->pixels = nullptr;  // the host holds what it gave
        else if (read.request.asDoubles)
            pixels->pixels = doubles.pixels;
        else
            pixels->pixels =
                record.isFloat ? static_cast<void*>(record.floatPixels) : static_cast<void*>(record.wordPixels);
        if (pixels->pixels == nullptr) pixels->bytes = 0;
    }
    fillDetails(read.report, details);
    return failure;
}

void releasePixels(ImagePixels* pixels) {
    if (pixels == nullptr) return;
    if (!pixels->fromHost) releaseMemory(pixels->allocator, pixels->pixels);
    *pixels = ImagePixels{};
}

ReadFailure streamPlanes(OpenedImage* image, const PlaneRequest* request, const PlaneTaker& taker,
                         ReadDetails* details) {
    ReadStart read;
    if (image == nullptr || taker.takePlane == nullptr || !takeRecord(request, kFirstPlaneRequestSize, &read.request))
        return failureBadRequest;
    read.options = optionsOf(*image, read.request);
    const int64_t planeCount = static_cast<int64_t>(image->record.nz) * image->record.nf;
    for (std::size_t i = 0; i < read.options.planeCount; ++i)
        if (read.options.planes[i] >= static_cast<uint64_t>(planeCount)) return failureBadPlanes;
    // One plane's buffer, for the memory limit.
    PixelLayout plane{};
    const int32_t planeLines = image->record.lineCount > 0 ? image->record.ny : 0;
    if (!computePixelLayout(image->record.nx, planeLines, image->record.isFloat, &plane)) return failureInvalidHeader;
    ReadResult result = checkMemoryLimit(read.options, plane, &read.report);
    read.report.bufferLines = planeLines;
    SourceReader reader;
    if (result == readOk && !startSourceReader(*image, readBufferOf(*image), image->allocator, &reader)) {
        read.report.cause = causeNoMemory;
        result = readNoMemory;
    } else if (result == readOk) {
        if (stopAsked(stopCheckOf(read.options))) result = readStopped;
        if (result == readOk)
            result = streamPixelsOf(*image, &reader, read.options, taker.takePlane, taker.context, image->record,
                                    &image->index, &read.report.cause);
        endSourceReader(&reader, image->allocator);
        if (!sourceUnchanged(*image)) {
            fillDetails(read.report, details);
            return failureFileChanged;
        }
    }
    fillDetails(read.report, details);
    return result == readOk ? failureNone : failureOf(result, result == readNoMemory ? read.report.cause : causeNone);
}

}  // namespace qvt
