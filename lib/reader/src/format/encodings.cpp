#include "format/encodings.h"

#include <algorithm>
#include <climits>

#include "codec/compressed_doubles.h"
#include "codec/pixels_compressed.h"
#include "codec/pixels_packed.h"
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

// The `size` bytes of a field at the start of the pixel data, the stream put
// back where it was; *complete is false when the file ends inside the
// field.  False when the stream cannot be put back.
bool peekField(FILE* file, uint8_t* field, size_t size, bool* complete) {
    const int64_t start = tellFile(file);
    *complete = fread(field, 1, size, file) == size;
    return start >= 0 && seekFile(file, start, SEEK_SET);
}

// ---- raw: the pixels as they are, little-endian float32 or uint16 ---------

// The pixel bytes themselves.
ReadResult rawFits(FILE*, const PixelLayout& layout, uint64_t left, ReadCause*) {
    return layout.bufferBytes <= left ? readOk : readInvalidData;
}

// The lines lie one after the other in the file and in the buffer, so the
// whole block is one read, or pieces of one where the host may stop it.
// The bytes that arrive before a short read keep their values.
ReadResult rawWhole(FILE* file, ImageRecord* record, const StopCheck& stop, ReadCause*) {
    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, record->isFloat, &layout)) return readInvalidData;
    if (layout.bufferBytes == 0) return readOk;
    size_t lineBytes = 0;
    uint8_t* pixels = linePointer(record, 0, &lineBytes);
    const size_t piece = stop.keepGoing != nullptr ? kStopCheckBytes : layout.bufferBytes;
    for (size_t done = 0; done < layout.bufferBytes;) {
        if (stopAsked(stop)) return readStopped;
        const size_t wanted = std::min(piece, layout.bufferBytes - done);
        const size_t got = fread(pixels + done, 1, wanted, file);
        done += got;
        if (got != wanted || ferror(file)) {
            littleToHostOrder(pixels, done / layout.bytesPerPixel, static_cast<unsigned>(layout.bytesPerPixel));
            return readInvalidData;
        }
    }
    littleToHostOrder(pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
    return readOk;
}

// Leaves the stream after the pixel data, which the file is known to hold.
ReadResult seekPastRawPixels(FILE* file, const ImageRecord& record, int64_t pixelStart) {
    PixelLayout whole;
    computePixelLayout(record.nx, record.lineCount, record.isFloat, &whole);
    return seekFile(file, pixelStart + static_cast<int64_t>(whole.bufferBytes), SEEK_SET) ? readOk : readInvalidData;
}

ReadResult rawSkip(FILE* file, const ImageRecord& record, int64_t pixelStart, int64_t, ReadCause*) {
    return seekPastRawPixels(file, record, pixelStart);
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
        const size_t got = fread(chunk, 1, wanted, read->file);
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
                if (!seekFile(read.file, at, SEEK_SET)) return readInvalidData;
                const ReadResult result = readRawRun(&read, static_cast<int32_t>(slot->plane) * record.ny, record.ny);
                if (result != readOk) return result;
            }
        }
    }
    return seekPastRawPixels(read.file, record, read.pixelStart);
}

// ---- packed: the delta code of codec/pixels_packed.h, 16-bit pixels only ---

// Two size bytes, the block they skip, then the code, each byte of which
// yields at most kMaxPackedPixelsPerByte pixels (and even an empty image
// needs one byte of it).
ReadResult packedFits(FILE* file, const PixelLayout& layout, uint64_t left, ReadCause*) {
    uint8_t sizes[2];
    bool complete = false;
    if (!peekField(file, sizes, sizeof sizes, &complete) || !complete) return readInvalidData;
    const uint64_t afterSizes = left - sizeof sizes;
    const uint64_t skipped = uint64_t{sizes[0]} * sizes[1];
    if (afterSizes <= skipped) return readInvalidData;
    uint64_t mostPixels = 0;
    if (!checkedMultiply(afterSizes - skipped, kMaxPackedPixelsPerByte, &mostPixels)) return readOk;
    return layout.pixelCount <= mostPixels ? readOk : readInvalidData;
}

ReadResult packedWhole(FILE* file, ImageRecord* record, const StopCheck& stop, ReadCause*) {
    return readPackedPixels(file, record, bestPackedKernel(), stop);
}

// The code is decoded to find where it ends, through one line (one byte for
// an image without lines, whose width alone the file need not fill).
ReadResult packedSkip(FILE* file, const ImageRecord& record, int64_t, int64_t, ReadCause* cause) {
    PixelLayout line;
    computePixelLayout(record.nx, 1, record.isFloat, &line);
    const size_t bytes = record.lineCount > 0 && line.bufferBytes > 0 ? line.bufferBytes : 1;
    uint16_t* const lineBuffer = static_cast<uint16_t*>(allocateZeroed(record.allocator, bytes, 1));
    if (lineBuffer == nullptr) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    const ReadResult result = readPackedLines(file, record.nx, record.lineCount, lineBuffer, nullptr, nullptr);
    releaseMemory(record.allocator, lineBuffer);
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

ReadResult packedLines(void* context, LineSink* sink, ReadCause*) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    return readPackedLines(read.file, read.record->nx, read.record->lineCount,
                           reinterpret_cast<uint16_t*>(read.lineBuffer), placePackedLine, commitPackedLine, &read,
                           bestPackedKernel());
}

// ---- zlib: one zlib stream of codec/pixels_compressed.h -----------------

// The length field, then a stream of at most compressedLength bytes, which
// inflates to at most kMaxDeflateExpansion times its size.  A missing
// length, or one of 0 or less, gives readNoMemory as the decoder would.
ReadResult zlibFits(FILE* file, const PixelLayout& layout, uint64_t left, ReadCause* cause) {
    uint8_t field[4];
    bool complete = false;
    if (!peekField(file, field, sizeof field, &complete)) return readInvalidData;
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

ReadResult zlibWhole(FILE* file, ImageRecord* record, const StopCheck& stop, ReadCause* cause) {
    return readCompressedPixels(file, record, stop, cause);
}

// As skipCompressedPixels, with the end of the file known: the length field
// read, the stream, or as much of it as the file holds, passed over.
ReadResult zlibSkip(FILE* file, const ImageRecord&, int64_t pixelStart, int64_t fileEnd, ReadCause* cause) {
    uint8_t field[4];
    const int32_t compressedLength = fread(field, 1, sizeof field, file) == sizeof field ? loadLittleInt32(field) : 0;
    const int64_t left = fileEnd - pixelStart - static_cast<int64_t>(sizeof field);
    const int64_t inputBytes = compressedLength < left ? compressedLength : left;
    if (compressedLength <= 0 || inputBytes <= 0) {
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    return seekFile(file, inputBytes, SEEK_CUR) ? readOk : readInvalidData;
}

// A line the stream reaches goes on when it is kept.
bool handOnZlibLine(void* context, int32_t line, const void* pixels) {
    LineRead& read = *static_cast<LineRead*>(context);
    return !keepsLine(*read.output, line) || putOneLine(read.sink, line, pixels);
}

ReadResult zlibLines(void* context, LineSink* sink, ReadCause* cause) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    return readCompressedLines(read.file, *read.record, read.lineBuffer, handOnZlibLine, &read, cause);
}

// ---- The table -------------------------------------------------------------------

const EncodingRow kEncodings[] = {
    // encoding, name, holdsFloats, checkFits, checkBeforeMemory, readWhole,
    // readWholeAsDoubles, readLines, readsThroughALine, linesOnSecondThread,
    // skip.  Raw data fill their buffer byte for byte, and the packed code
    // at most kMaxPackedPixelsPerByte pixels a byte: neither needs a check
    // before memory.
    {encodingRaw, "raw", true, rawFits, nullptr, rawWhole, nullptr, rawLines, false, true, rawSkip},
    {encodingPacked, "packed", false, packedFits, nullptr, packedWhole, nullptr, packedLines, true, true, packedSkip},
    // zlib's state comes from the allocator, so its lines stay on the
    // calling thread.
    {encodingCompressed, "zlib", true, zlibFits, checkStreamBeforeMemory, zlibWhole, readCompressedAsDoubles, zlibLines,
     true, false, zlibSkip},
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
