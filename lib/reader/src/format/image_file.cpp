// The one-shot entries of qvt/reader.h: each opens an image of its own over
// its source (format/opened_image.h), runs every step in the order of the
// file, and closes it.  A whole read takes the header and its checks, every
// allocation the pixel data need, the pixel data, then the attribute blocks;
// a streamed read takes the attribute blocks first (the pass over the pixel
// data records where each packed plane's code starts), then hands the
// planes on, each decoded once.  The handle's open (image_handle.cpp) runs
// the same steps, the blocks first.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/opened_image.h"
#include "output/line_reads.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

namespace {

// The header, the checks, the pixel data (or the pass over them), then the
// blocks.
ReadResult readSequence(OpenedImage& image, SourceReader* reader, const ReadOptions& options, ImageRecord* record,
                        AttributeList* list, ReadReport* report) {
    ReadResult result = readCheckedHeader(image, reader, report);
    if (result != readOk) return result;
    int32_t keptLines = 0;
    PixelLayout kept{};
    result = checkKeptPixels(image, options, &keptLines, &kept, report);
    if (result != readOk) return result;
    if (!setUpRecordOf(image, options.allocator, record, list)) return readInvalidHeader;
    if (options.skipPixels) {
        // A host that has asked to stop by now is not kept waiting.
        if (stopAsked(stopCheckOf(options))) return readStopped;
        result = image.checked.encoding->skip(reader, *record, image.checked.pixelStart, nullptr, stopCheckOf(options),
                                              &report->cause);
    } else {
        result = readPixelsOf(image, reader, options, keptLines, kept, nullptr, record, report);
    }
    if (result != readOk) return result;
    readAttributesInto(reader, storageLimitOf(options, kept), record, list, report);
    return readOk;
}

// The header, the checks, the pass over the pixel data and the blocks, the
// sink's begin, then the planes.
ReadResult streamSequence(OpenedImage& image, SourceReader* reader, const ReadOptions& options, const PlaneSink& sink,
                          ImageRecord* record, AttributeList* list, ReadReport* report) {
    ReadResult result = readCheckedHeader(image, reader, report);
    if (result != readOk) return result;
    if (options.planes != nullptr)
        for (size_t i = 0; i < options.planeCount; ++i)
            if (options.planes[i] >= static_cast<uint64_t>(report->planeCount)) return readBadPlanes;
    // One plane's buffer (none without pixels), for the memory limit.
    const CheckedHeader& checked = image.checked;
    PixelLayout plane;
    const int32_t planeLines = checked.lineCount > 0 && !options.skipPixels ? checked.ny : 0;
    if (!computePixelLayout(checked.header.nx, planeLines, checked.isFloat, &plane)) return readInvalidHeader;
    if (options.pixelsAsDoubles && options.providePixels == nullptr && !options.skipPixels) {
        report->cause = causeNoMemory;
        return readNoMemory;
    }
    result = checkMemoryLimit(options, plane, report);
    if (result != readOk) return result;
    if (!setUpRecordOf(image, options.allocator, record, list)) return readInvalidHeader;

    // The attribute blocks first, past the pixel data.  Every plane is then
    // decoded from the code's start, each byte once; for a choice, the pass
    // keeps where each plane of it starts, so that only those are decoded.
    // Without memory for the starts, every plane is decoded all the same.
    PixelIndex index;
    index.allocator = options.allocator;
    PlaneSlot* const chosen = options.planes != nullptr && !options.skipPixels
                                  ? sortedPlaneSlots(options.planes, options.planeCount, options.allocator)
                                  : nullptr;
    index.keepsStarts = chosen != nullptr;
    index.startsFor = chosen;
    index.startsForCount = chosen != nullptr ? options.planeCount : 0;
    result = checked.encoding->skip(reader, *record, checked.pixelStart, &index, stopCheckOf(options), &report->cause);
    if (result == readOk) {
        readAttributesInto(reader, storageLimitOf(options, plane), record, list, report);
        report->bufferLines = planeLines;
        if (sink.begin != nullptr && !sink.begin(sink.context, *record, *list, *report)) result = readStopped;
    }
    if (result == readOk && stopAsked(stopCheckOf(options))) result = readStopped;
    if (result == readOk && !options.skipPixels)
        result = streamPixelsOf(image, reader, options, sink.takePlane, sink.context, *record, &index, &report->cause);
    releasePixelIndex(&index);
    releaseMemory(options.allocator, chosen);
    return result;
}

// Fills the report's failure from the result, as every read ends.
ReadResult finishReport(ReadResult result, ReadReport* report) {
    if (result != readNoMemory) report->cause = causeNone;
    report->failure = failureOf(result, report->cause);
    return result;
}

// A read that saw the file change gives pixels and blocks of neither
// version, whatever it read.
ReadResult checkUnchangedAfter(OpenedImage& image, ReadResult result, ReadReport* report) {
    if (sourceUnchanged(image)) return result;
    report->cause = causeFileChanged;
    report->failure = failureFileChanged;
    report->bytesNeeded = 0;
    report->bytesAvailable = 0;
    return readInvalidData;
}

// Runs `read` on an image over `open`'s source with a reader of its own,
// then tells whether the source changed while it was read.  `bufferBytes`:
// the reader's buffer where the source needs one.
template <typename Open, typename Read>
ReadResult readOpened(const ReadOptions& options, std::size_t bufferBytes, ReadReport* report, Open open, Read read) {
    *report = ReadReport{};
    OpenedImage image;
    const ReadResult opened = open(&image);
    if (opened != readOk) return finishReport(opened, report);
    SourceReader reader;
    if (!startSourceReader(image, bufferBytes, options.allocator, &reader)) {
        closeSource(&image);
        report->cause = causeNoMemory;
        return finishReport(readNoMemory, report);
    }
    ReadResult result = finishReport(read(image, &reader), report);
    result = checkUnchangedAfter(image, result, report);
    endSourceReader(&reader, options.allocator);
    closeSource(&image);
    return result;
}

// A whole read's buffer: a larger one than stdio's own, so that the packed
// code's small windows and the attribute blocks cost few system calls.
// Without the pixels, only the header and the blocks are read, a few hundred
// bytes each after a seek, and a buffer is filled after every seek: a small
// one then, or each file would cost four reads of the large.
std::size_t wholeReadBuffer(const ReadOptions& options) {
    return options.skipPixels ? kHeaderFileBufferBytes : kFileBufferBytes;
}

ReadResult readWhole(const ReadOptions& options, ImageRecord* record, AttributeList* list, ReadReport* report,
                     OpenedImage& image, SourceReader* reader) {
    const ReadResult result = readSequence(image, reader, options, record, list, report);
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
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    return readOpened(
        options, 0, filled, [&](OpenedImage* image) { return openStreamSource(image, file); },
        [&](OpenedImage& image, SourceReader* reader) {
            return readWhole(options, record, list, filled, image, reader);
        });
}

ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list, ReadReport* report) {
    return readImageStream(file, ReadOptions{}, record, list, report);
}

ReadResult readImageFile(const char* path, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                         ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    return readOpened(
        options, wholeReadBuffer(options), filled, [&](OpenedImage* image) { return openPathSource(image, path); },
        [&](OpenedImage& image, SourceReader* reader) {
            return readWhole(options, record, list, filled, image, reader);
        });
}

ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list) {
    return readImageFile(path, ReadOptions{}, record, list, nullptr);
}

ReadResult readImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, ImageRecord* record,
                           AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    return readOpened(
        options, 0, filled, [&](OpenedImage* image) { return openMemorySource(image, bytes, size); },
        [&](OpenedImage& image, SourceReader* reader) {
            return readWhole(options, record, list, filled, image, reader);
        });
}

ReadResult streamImageFile(const char* path, const ReadOptions& options, const PlaneSink& sink, ImageRecord* record,
                           AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    return readOpened(
        options, kFileBufferBytes, filled, [&](OpenedImage* image) { return openPathSource(image, path); },
        [&](OpenedImage& image, SourceReader* reader) {
            return streamSequence(image, reader, options, sink, record, list, filled);
        });
}

ReadResult streamImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, const PlaneSink& sink,
                             ImageRecord* record, AttributeList* list, ReadReport* report) {
    ReadReport local{};
    ReadReport* const filled = report != nullptr ? report : &local;
    return readOpened(
        options, 0, filled, [&](OpenedImage* image) { return openMemorySource(image, bytes, size); },
        [&](OpenedImage& image, SourceReader* reader) {
            return streamSequence(image, reader, options, sink, record, list, filled);
        });
}

}  // namespace qvt
