#include "format/encodings.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "codec/compressed_doubles.h"
#include "codec/inflate_points.h"
#include "codec/pixels_compressed.h"
#include "codec/pixels_packed.h"
#include "format/pixel_index.h"
#include "output/line_output.h"
#include "output/line_reads.h"
#include "qvt/checked_size.h"
#include "qvt/limits.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "sys/platform.h"
#include "tunables.h"

namespace qvt {

namespace {

// The `size` bytes of a field at the start of the pixel data, the reader put
// back where it was; *complete is false when the file ends inside the
// field.  False when the source cannot be read.
bool peekField(SourceReader* input, uint8_t* field, size_t size, bool* complete) {
    const int64_t start = positionOf(*input);
    *complete = readBytes(input, field, size) == size;
    return !readFailed(*input) && seekTo(input, start);
}

// ---- raw: the pixels as they are, little-endian float32 or uint16 ---------

// The pixel bytes themselves.
ReadResult rawFits(SourceReader*, const PixelLayout& layout, uint64_t left, ReadCause*) {
    return layout.bufferBytes <= left ? readOk : readInvalidData;
}

// The lines lie one after the other in the file and in the buffer, so the
// whole block is one read, or pieces of one where the host may stop it.
// The bytes that arrive before a short read keep their values.
ReadResult rawWhole(SourceReader* input, ImageRecord* record, const StopCheck& stop, PixelIndex*, ReadCause*) {
    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, record->isFloat, &layout)) return readInvalidData;
    if (layout.bufferBytes == 0) return readOk;
    size_t lineBytes = 0;
    uint8_t* pixels = linePointer(record, 0, &lineBytes);
    const size_t piece = stop.keepGoing != nullptr ? kStopCheckBytes : layout.bufferBytes;
    for (size_t done = 0; done < layout.bufferBytes;) {
        if (stopAsked(stop)) return readStopped;
        const size_t wanted = std::min(piece, layout.bufferBytes - done);
        const size_t got = readBytes(input, pixels + done, wanted);
        done += got;
        if (got != wanted || readFailed(*input)) {
            littleToHostOrder(pixels, done / layout.bytesPerPixel, static_cast<unsigned>(layout.bytesPerPixel));
            return readInvalidData;
        }
    }
    littleToHostOrder(pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
    return readOk;
}

// Leaves the reader after the pixel data, which the file is known to hold.
ReadResult seekPastRawPixels(SourceReader* input, const ImageRecord& record, int64_t pixelStart) {
    PixelLayout whole;
    computePixelLayout(record.nx, record.lineCount, record.isFloat, &whole);
    return seekTo(input, pixelStart + static_cast<int64_t>(whole.bufferBytes)) ? readOk : readInvalidData;
}

ReadResult rawSkip(SourceReader* input, const ImageRecord& record, int64_t pixelStart, PixelIndex*, const StopCheck&,
                   ReadCause*) {
    return seekPastRawPixels(input, record, pixelStart);
}

// Reads `lines` lines of raw pixels from the stream's position on, as file
// lines `firstLine` on, into whatever room the sink gives: a plane's place
// in a buffer of the file's pixels at once, or one chunk after the other.
ReadResult readRawRun(LineRead* read, int32_t firstLine, int32_t lines) {
    const unsigned elementBytes = read->record->isFloat ? sizeof(float) : sizeof(uint16_t);
    // Runs of a few MiB where the host may stop the read between them.
    const size_t mostLines = read->output->stop.keepGoing != nullptr && read->lineBytes > 0
                                 ? std::max<size_t>(1, kStopCheckBytes / read->lineBytes)
                                 : SIZE_MAX;
    int32_t line = firstLine;
    while (line < firstLine + lines) {
        int32_t room = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(firstLine + lines - line), mostLines));
        uint8_t* chunk = lineRoom(read->sink, line, &room);
        const size_t wanted = static_cast<size_t>(room) * read->lineBytes;
        const size_t got = readBytes(read->input, chunk, wanted);
        littleToHostOrder(chunk, got / elementBytes, elementBytes);
        if (got != wanted) {
            // The lines that did come are handed on, as far as they go.
            commitLines(read->sink, static_cast<int32_t>(got / read->lineBytes));
            return readInvalidData;
        }
        if (!commitLines(read->sink, room)) return readStopped;
        line += room;
    }
    return readOk;
}

// Every line in turn, or each plane kept once, with a seek to it; then the
// stream is left after the pixel data.
ReadResult rawLines(void* context, LineSink* sink, ReadCause*) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    const ImageRecord& record = *read.record;
    if (read.lineBytes > 0) {
        if (read.output->slots == nullptr) {
            const ReadResult result = readRawRun(&read, 0, record.lineCount);
            if (result != readOk) return result;
        } else {
            // A plane is asked for only of an image that has planes, whose
            // pixel data the file holds: a plane's bytes fit.  An image
            // without lines may declare a plane of any size.
            uint64_t planeBytes = 0;
            if (!checkedMultiply<uint64_t>(read.lineBytes, static_cast<uint64_t>(record.ny), &planeBytes) ||
                planeBytes > static_cast<uint64_t>(INT64_MAX))
                return readInvalidData;
            const PlaneSlot* const end = read.output->slots + read.output->slotCount;
            for (const PlaneSlot* slot = read.output->slots; slot != end; ++slot) {
                if (slot != read.output->slots && slot[-1].plane == slot->plane) continue;  // read once
                const int64_t at = read.pixelStart + static_cast<int64_t>(slot->plane * planeBytes);
                if (!seekTo(read.input, at)) return readInvalidData;
                const ReadResult result = readRawRun(&read, static_cast<int32_t>(slot->plane) * record.ny, record.ny);
                if (result != readOk) return result;
            }
        }
    }
    return seekPastRawPixels(read.input, record, read.pixelStart);
}

// ---- packed: the delta code of codec/pixels_packed.h, 16-bit pixels only ---

// Two size bytes, the block they skip, then the code, each byte of which
// yields at most kMaxPackedPixelsPerByte pixels (and even an empty image
// needs one byte of it).
ReadResult packedFits(SourceReader* input, const PixelLayout& layout, uint64_t left, ReadCause*) {
    uint8_t sizes[2];
    bool complete = false;
    if (!peekField(input, sizes, sizeof sizes, &complete) || !complete) return readInvalidData;
    const uint64_t afterSizes = left - sizeof sizes;
    const uint64_t skipped = uint64_t{sizes[0]} * sizes[1];
    if (afterSizes <= skipped) return readInvalidData;
    uint64_t mostPixels = 0;
    if (!checkedMultiply(afterSizes - skipped, kMaxPackedPixelsPerByte, &mostPixels)) return readOk;
    return layout.pixelCount <= mostPixels ? readOk : readInvalidData;
}

ReadResult packedWhole(SourceReader* input, ImageRecord* record, const StopCheck& stop, PixelIndex*, ReadCause*) {
    return readPackedPixels(input, record, bestPackedKernel(), stop);
}

// Keeps the start of every stride-th plane in the index, or of each plane of
// its choice (whose slots come sorted, and the planes in file order).
void keepPlaneStart(void* context, int64_t plane, const PackedResume& start) {
    PixelIndex& index = *static_cast<PixelIndex*>(context);
    bool kept = static_cast<uint64_t>(plane) % index.startStride == 0;
    if (index.startsFor != nullptr) {
        const PlaneSlot* const end = index.startsFor + index.startsForCount;
        const PlaneSlot* const slot = std::lower_bound(index.startsFor, end, static_cast<uint32_t>(plane),
                                                       [](const PlaneSlot& s, uint32_t p) { return s.plane < p; });
        kept = slot != end && slot->plane == static_cast<uint32_t>(plane);
    }
    if (kept && index.startCount < index.startCapacity)
        index.planeStarts[index.startCount++] = {static_cast<uint32_t>(plane), start};
}

// The starts a pass keeps: one for every stride-th plane, the fewest planes
// that keep them within kMaxPackedPlaneStarts, or one for each plane of the
// choice.
size_t startsToKeep(PixelIndex* index, uint64_t planes) {
    if (index->startsFor == nullptr) {
        index->startStride = (planes + kMaxPackedPlaneStarts - 1) / kMaxPackedPlaneStarts;
        return static_cast<size_t>((planes + index->startStride - 1) / index->startStride);
    }
    size_t distinct = 0;
    for (size_t k = 0; k < index->startsForCount; ++k)
        if (k == 0 || index->startsFor[k - 1].plane != index->startsFor[k].plane) ++distinct;
    return distinct;
}

// The code is scanned to find where it ends, keeping no pixel, or decoding
// every one into `pixels`; with an index, where each plane's code starts is
// recorded on the way.  Starts that cannot be had leave the reads to decode
// from the code's start.
ReadResult scanCodeOf(SourceReader* input, const ImageRecord& record, PixelIndex* index, const StopCheck& stop,
                      uint16_t* pixels) {
    PixelLayout plane;
    const int64_t planeCount = static_cast<int64_t>(record.nz) * record.nf;
    const size_t planePixels =
        record.lineCount > 0 && computePixelLayout(record.nx, record.ny, 0, &plane) ? plane.pixelCount : 0;
    if (index != nullptr && index->keepsStarts && planePixels > 0 && planeCount > 0) {
        const size_t count = startsToKeep(index, static_cast<uint64_t>(planeCount));
        index->planeStarts = static_cast<PlaneStart*>(allocateZeroed(index->allocator, count, sizeof(PlaneStart)));
        index->startCapacity = index->planeStarts != nullptr ? count : 0;
        index->startCount = 0;
    }
    const bool keeping = index != nullptr && index->planeStarts != nullptr;
    const PackedPlaneVisitor visit = keeping ? keepPlaneStart : nullptr;
    const ReadResult result =
        pixels != nullptr
            ? scanAndDecodePackedCode(input, planePixels, planeCount, visit, index, stop, pixels, bestPackedKernel())
            : scanPackedCode(input, planePixels, planeCount, visit, index, stop, bestPackedKernel());
    if (keeping) {
        if (result == readOk && index->startCount > 0) {
            if (index->planeStarts[0].plane == 0)
                index->bytesScanned = static_cast<uint64_t>(positionOf(*input) - index->planeStarts[0].at.offset);
        } else {
            releaseMemory(index->allocator, index->planeStarts);
            index->planeStarts = nullptr;
            index->startCount = 0;
            index->startCapacity = 0;
        }
    }
    return result;
}

ReadResult packedSkip(SourceReader* input, const ImageRecord& record, int64_t, PixelIndex* index, const StopCheck& stop,
                      ReadCause*) {
    return scanCodeOf(input, record, index, stop, nullptr);
}

ReadResult packedSkipDecoding(SourceReader* input, const ImageRecord& record, PixelIndex* index, const StopCheck& stop,
                              void* pixels) {
    const ReadResult result = scanCodeOf(input, record, index, stop, static_cast<uint16_t*>(pixels));
    if (result == readOk && index != nullptr) index->bytesDecodedInPass = index->bytesScanned;
    return result;
}

// A line kept is decoded straight into the sink's room; the others into the
// line buffer, and dropped.
uint16_t* placePackedLine(void* context, int32_t line) {
    LineRead& read = *static_cast<LineRead*>(context);
    if (!keepsLine(*read.output, line)) return nullptr;
    int32_t lines = 1;
    return reinterpret_cast<uint16_t*>(lineRoom(read.sink, line, &lines));
}

bool commitPackedLine(void* context, int32_t, const void* pixels) {
    LineRead& read = *static_cast<LineRead*>(context);
    return pixels == read.lineBuffer || commitLines(read.sink, 1);
}

// Every line from the code's start, each kept one handed on.
ReadResult readLinesFromTheStart(LineRead& read) {
    if (!seekTo(read.input, read.pixelStart)) return readInvalidData;
    return readPackedLines(read.input, read.record->nx, read.record->lineCount,
                           reinterpret_cast<uint16_t*>(read.lineBuffer), placePackedLine, commitPackedLine, &read,
                           bestPackedKernel());
}

// The last start kept at or before `plane`; null when there is none.
const PlaneStart* startBefore(const PixelIndex& index, uint32_t plane) {
    const PlaneStart* const begin = index.planeStarts;
    const PlaneStart* const end = begin + index.startCount;
    const PlaneStart* const after =
        std::upper_bound(begin, end, plane, [](uint32_t p, const PlaneStart& s) { return p < s.plane; });
    return after == begin ? nullptr : after - 1;
}

// Each plane kept (once, in file order) decoded from the start nearest
// before it; planes between that start and it are decoded through the line
// buffer, and a plane right after the last goes on from where it ended.
// Without a start before a plane, the code is decoded from its start.
ReadResult readPackedPlanesFromStarts(LineRead& read) {
    PixelIndex& index = *read.index;
    const ImageRecord& record = *read.record;
    const LineOutput& output = *read.output;
    uint16_t* const lineBuffer = reinterpret_cast<uint16_t*>(read.lineBuffer);
    const PackedKernel kernel = bestPackedKernel();
    PackedResume at{};
    int64_t atPlane = -1;  // the plane whose start `at` is; -1 for none yet
    uint64_t decoded = 0;
    ReadResult result = readOk;
    // Every plane without slots.
    const size_t planes =
        output.slots != nullptr ? output.slotCount : static_cast<size_t>(static_cast<int64_t>(record.nz) * record.nf);
    for (size_t k = 0; k < planes && result == readOk; ++k) {
        if (output.slots != nullptr && k > 0 && output.slots[k - 1].plane == output.slots[k].plane)
            continue;  // decoded once
        const uint32_t plane = output.slots != nullptr ? output.slots[k].plane : static_cast<uint32_t>(k);
        const PlaneStart* const nearest = startBefore(index, plane);
        if (nearest == nullptr) return readLinesFromTheStart(read);
        if (atPlane < int64_t{nearest->plane} || atPlane > int64_t{plane}) {
            at = nearest->at;
            atPlane = nearest->plane;
        }
        const int64_t before = at.offset;
        if (atPlane < plane)
            result = readPackedLinesFrom(read.input, at, record.nx, static_cast<int32_t>(atPlane * record.ny),
                                         static_cast<int32_t>((plane - atPlane) * record.ny), lineBuffer, nullptr,
                                         nullptr, nullptr, kernel, &at);
        if (result == readOk)
            result = readPackedLinesFrom(read.input, at, record.nx, static_cast<int32_t>(int64_t{plane} * record.ny),
                                         record.ny, lineBuffer, placePackedLine, commitPackedLine, &read, kernel, &at);
        decoded += static_cast<uint64_t>(at.offset - before);
        atPlane = int64_t{plane} + 1;
    }
    index.bytesDecoded.fetch_add(decoded, std::memory_order_relaxed);
    return result;
}

ReadResult packedLines(void* context, LineSink* sink, ReadCause*) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    if (read.index != nullptr && read.index->planeStarts != nullptr) return readPackedPlanesFromStarts(read);
    return readLinesFromTheStart(read);
}

// ---- zlib: one zlib stream of codec/pixels_compressed.h -----------------

// The length field, then a stream of at most compressedLength bytes, which
// inflates to at most kMaxDeflateExpansion times its size.  A missing
// length, or one of 0 or less, gives readNoMemory as the decoder would.
ReadResult zlibFits(SourceReader* input, const PixelLayout& layout, uint64_t left, ReadCause* cause) {
    uint8_t field[4];
    bool complete = false;
    if (!peekField(input, field, sizeof field, &complete)) return readInvalidData;
    const uint64_t afterField = complete ? left - sizeof field : 0;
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

// With an opened image's index, the exact inflater is asked for the block
// starts of the planes, whose points the image keeps once it took the
// stream.
ReadResult zlibWhole(SourceReader* input, ImageRecord* record, const StopCheck& stop, PixelIndex* index,
                     ReadCause* cause) {
    WholeStreamPoints points;
    PixelLayout plane{};
    if (index == nullptr || !index->keepsInflatePoints ||
        !computePixelLayout(record->nx, record->ny, record->isFloat, &plane) ||
        !startWholeStreamPoints(&points, index->allocator, plane.bufferBytes,
                                static_cast<int64_t>(record->nz) * record->nf, &index->inflate))
        return readCompressedPixels(input, record, stop, cause);
    const BlockStartCollector collector = wholeStreamCollector(&points);
    const ReadResult result = readCompressedPixels(input, record, stop, cause, &collector);
    endWholeStreamPoints(&points);
    return result;
}

// The length field read, and the stream, or as much of it as the file
// holds, passed over.
ReadResult zlibSkip(SourceReader* input, const ImageRecord&, int64_t pixelStart, PixelIndex* index, const StopCheck&,
                    ReadCause* cause) {
    uint8_t field[4];
    const int32_t compressedLength = readBytes(input, field, sizeof field) == sizeof field ? loadLittleInt32(field) : 0;
    const int64_t left = input->source->bytes - pixelStart - static_cast<int64_t>(sizeof field);
    const int64_t inputBytes = compressedLength < left ? compressedLength : left;
    if (compressedLength <= 0 || inputBytes <= 0) {
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    if (index != nullptr) {
        index->inflate.streamStart = static_cast<uint64_t>(positionOf(*input));
        index->inflate.streamBytes = static_cast<size_t>(inputBytes);
    }
    return seekTo(input, positionOf(*input) + inputBytes) ? readOk : readInvalidData;
}

// A line the stream reaches goes on when it is kept.
bool handOnZlibLine(void* context, int32_t line, const void* pixels) {
    LineRead& read = *static_cast<LineRead*>(context);
    return !keepsLine(*read.output, line) || putOneLine(read.sink, line, pixels);
}

// The planes kept, line by line, through the inflate points of a verified
// stream: each plane's lines from the point nearest before it.
ReadResult readThroughPoints(LineRead& read, const InflateIndex& points, LineVisitor handOn, ReadCause* cause) {
    const ImageRecord& record = *read.record;
    const LineOutput& output = *read.output;
    PointInflater inflater;
    if (!startPointInflater(&inflater, read.input, points, record.allocator)) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    const unsigned elementBytes = record.isFloat ? sizeof(float) : sizeof(uint16_t);
    const int64_t planeCount = static_cast<int64_t>(record.nz) * record.nf;
    // Lines are inflated a room at a time (the inflater's own, which its
    // dropping is done with before a room is filled), one where a line is
    // larger: zlib's fast loop then runs most of the way.
    const int32_t roomLines = read.lineBytes > 0 && read.lineBytes <= kInflateWindowBytes
                                  ? static_cast<int32_t>(kInflateWindowBytes / read.lineBytes)
                                  : 1;
    uint8_t* const room = roomLines > 1 ? inflater.scratch : read.lineBuffer;
    ReadResult result = readOk;
    for (size_t k = 0; result == readOk && k < (output.slots != nullptr ? output.slotCount : size_t(planeCount)); ++k) {
        if (output.slots != nullptr && k > 0 && output.slots[k - 1].plane == output.slots[k].plane) continue;
        const int64_t plane = output.slots != nullptr ? int64_t{output.slots[k].plane} : static_cast<int64_t>(k);
        for (int32_t within = 0; result == readOk && within < record.ny;) {
            const int32_t lines = std::min(roomLines, record.ny - within);
            const int32_t first = static_cast<int32_t>(plane * record.ny + within);
            result = inflateRangeAt(&inflater, static_cast<uint64_t>(first) * read.lineBytes, room,
                                    static_cast<size_t>(lines) * read.lineBytes, cause);
            if (result != readOk) break;
            littleToHostOrder(room, static_cast<size_t>(lines) * read.lineBytes / elementBytes, elementBytes);
            for (int32_t n = 0; result == readOk && n < lines; ++n)
                if (!handOn(&read, first + n, room + static_cast<size_t>(n) * read.lineBytes)) result = readStopped;
            within += lines;
        }
    }
    endPointInflater(&inflater);
    return result;
}

// With an opened image's index: through its points once a pass verified the
// stream; otherwise the whole stream, as a read without an index, recording
// points on the way where the image keeps them.
ReadResult readCompressedPlanesIndexed(LineRead& read, LineVisitor handOn, ReadCause* cause) {
    PixelIndex& index = *read.index;
    bool verified = false;
    {
        const std::lock_guard<std::mutex> guard(index.inflate.lock);
        verified = index.inflate.verified;
    }
    if (verified) return readThroughPoints(read, index.inflate, handOn, cause);
    const ImageRecord& record = *read.record;
    InflatePointRecorder recorder;
    if (!index.keepsInflatePoints ||
        !startRecordingPoints(&recorder, record.allocator,
                              static_cast<uint64_t>(read.lineBytes) * static_cast<uint64_t>(record.ny),
                              static_cast<int64_t>(record.nz) * record.nf))
        return readCompressedLines(read.input, record, read.lineBuffer, handOn, &read, cause);
    const ReadResult result = readCompressedLinesAtBlocks(read.input, record, read.lineBuffer, handOn, &read,
                                                          pointObserver(&recorder), cause);
    finishRecordingPoints(&recorder, result, &index.inflate);
    return result;
}

ReadResult zlibLines(void* context, LineSink* sink, ReadCause* cause) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    if (read.index != nullptr) return readCompressedPlanesIndexed(read, handOnZlibLine, cause);
    return readCompressedLines(read.input, *read.record, read.lineBuffer, handOnZlibLine, &read, cause);
}

// ---- The table -------------------------------------------------------------------

const EncodingRow kEncodings[] = {
    // encoding, name, holdsFloats, checkFits, checkBeforeMemory, readWhole,
    // readWholeAsDoubles, readLines, readsThroughALine, linesOnSecondThread,
    // skip, skipDecoding.  Raw data fill their buffer byte for byte, and the packed code
    // at most kMaxPackedPixelsPerByte pixels a byte: neither needs a check
    // before memory.
    {encodingRaw, "raw", true, rawFits, nullptr, rawWhole, nullptr, rawLines, false, true, rawSkip, nullptr},
    {encodingPacked, "packed", false, packedFits, nullptr, packedWhole, nullptr, packedLines, true, true, packedSkip,
     packedSkipDecoding},
    // zlib's state comes from the allocator, so its lines stay on the
    // calling thread.
    {encodingCompressed, "zlib", true, zlibFits, checkStreamBeforeMemory, zlibWhole, readCompressedAsDoubles, zlibLines,
     true, false, zlibSkip, nullptr},
};

}  // namespace

const EncodingRow* encodingRow(int32_t packMode) {
    for (const EncodingRow& row : kEncodings)
        if (row.encoding == packMode) return &row;
    return nullptr;
}

const char* encodingName(PixelEncoding encoding) {
    const EncodingRow* row = encodingRow(encoding);
    return row != nullptr ? row->name : "unknown";
}

}  // namespace qvt
