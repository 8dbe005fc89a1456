#include "output/line_reads.h"
#include "sys/memory.h"

#include <algorithm>
#include <climits>

#include "sys/file_bytes.h"
#include "output/line_pipeline.h"
#include "codec/pixels_compressed.h"
#include "codec/pixels_packed.h"
#include "sys/platform.h"
#include "qvt/checked_size.h"

namespace qvt {

namespace {

struct LineRead {
    FILE* file;
    const ImageRecord* record;
    const LineOutput* output;
    int64_t pixelStart;
    size_t lineBytes;
    uint8_t* lineBuffer;  // one line, for the stream decoders
    LineSink* sink;
};

bool keepsPlane(const LineOutput& output, uint32_t plane) {
    if (output.slots == nullptr) return true;
    const PlaneSlot* slot = firstSlotOf(output, plane);
    return slot != output.slots + output.slotCount && slot->plane == plane;
}

// Reads `lines` lines of raw pixels from the stream's position on, as file
// lines `firstLine` on, chunk by chunk.
bool readRawLines(LineRead* read, int32_t firstLine, int32_t lines) {
    const unsigned elementBytes = read->record->isFloat ? sizeof(float) : sizeof(uint16_t);
    int32_t line = firstLine;
    while (line < firstLine + lines) {
        int32_t room = firstLine + lines - line;
        uint8_t* chunk = lineRoom(read->sink, line, &room);
        const size_t wanted = static_cast<size_t>(room) * read->lineBytes;
        const size_t got = fread(chunk, 1, wanted, read->file);
        littleToHostOrder(chunk, got / elementBytes, elementBytes);
        commitLines(read->sink, static_cast<int32_t>(got / read->lineBytes));
        if (got != wanted) return false;
        line += room;
    }
    return true;
}

// Raw data: every line in turn, or each plane kept with a seek to it; then
// the stream is left after the pixel data, which the file is known to hold.
ReadResult produceRawLines(void* context, LineSink* sink, ReadCause*) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    const ImageRecord& record = *read.record;
    if (read.lineBytes > 0) {
        if (read.output->slots == nullptr) {
            if (!readRawLines(&read, 0, record.lineCount)) return readInvalidData;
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
                if (!seekFile(read.file, at, SEEK_SET) ||
                    !readRawLines(&read, static_cast<int32_t>(slot->plane) * record.ny, record.ny))
                    return readInvalidData;
            }
        }
    }
    const int64_t after = read.pixelStart + static_cast<int64_t>(read.lineBytes) * record.lineCount;
    return seekFile(read.file, after, SEEK_SET) ? readOk : readInvalidData;
}

// A decoded line of a stream goes on when its plane is kept.
void handOnLine(void* context, int32_t line, const void* pixels) {
    LineRead& read = *static_cast<LineRead*>(context);
    if (!keepsPlane(*read.output, static_cast<uint32_t>(line / read.record->ny))) return;
    putOneLine(read.sink, line, pixels);
}

// A packed line of a plane kept is decoded straight into the sink's chunk;
// the others into the line buffer, and dropped.
uint16_t* placePackedLine(void* context, int32_t line) {
    LineRead& read = *static_cast<LineRead*>(context);
    if (!keepsPlane(*read.output, static_cast<uint32_t>(line / read.record->ny))) return nullptr;
    int32_t lines = 1;
    return reinterpret_cast<uint16_t*>(lineRoom(read.sink, line, &lines));
}

void commitPackedLine(void* context, int32_t, const void* pixels) {
    LineRead& read = *static_cast<LineRead*>(context);
    if (pixels != read.lineBuffer) commitLines(read.sink, 1);
}

ReadResult producePackedLines(void* context, LineSink* sink, ReadCause*) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    return readPackedLines(read.file, read.record->nx, read.record->lineCount,
                           reinterpret_cast<uint16_t*>(read.lineBuffer), placePackedLine, commitPackedLine, &read,
                           bestPackedKernel());
}

ReadResult produceCompressedLines(void* context, LineSink* sink, ReadCause* cause) {
    LineRead& read = *static_cast<LineRead*>(context);
    read.sink = sink;
    return readCompressedLines(read.file, *read.record, read.lineBuffer, handOnLine, &read, cause);
}

}  // namespace

PlaneSlot* sortedPlaneSlots(const uint32_t* planes, size_t planeCount, const Allocator& allocator) {
    PlaneSlot* slots =
        static_cast<PlaneSlot*>(allocateZeroed(allocator, planeCount > 0 ? planeCount : 1, sizeof(PlaneSlot)));
    if (slots == nullptr) return nullptr;
    for (size_t i = 0; i < planeCount; ++i) slots[i] = {planes[i], static_cast<uint32_t>(i)};
    std::sort(slots, slots + planeCount, [](const PlaneSlot& a, const PlaneSlot& b) { return a.plane < b.plane; });
    return slots;
}

ReadResult readLinesInto(FILE* file, int16_t packMode, const ImageRecord& record, const LineOutput& output,
                         int64_t pixelStart, bool threaded, ReadCause* cause) {
    PixelLayout line;
    computePixelLayout(record.nx, 1, record.isFloat, &line);
    LineRead read{file, &record, &output, pixelStart, line.bufferBytes, nullptr, nullptr};
    // The stream decoders need one line of their own, or nothing for an
    // image without lines, whose width alone the file need not be able to
    // fill.  It is made here, on the calling thread.
    if (packMode != packRaw) {
        const size_t bytes = record.lineCount > 0 && line.bufferBytes > 0 ? line.bufferBytes : 1;
        read.lineBuffer = static_cast<uint8_t*>(allocateZeroed(record.allocator, bytes, 1));
        if (read.lineBuffer == nullptr) {
            *cause = causeNoMemory;
            return readNoMemory;
        }
    }
    const LineProducer produce = packMode == packRaw      ? produceRawLines
                                 : packMode == packPacked ? producePackedLines
                                                          : produceCompressedLines;
    const ReadResult result = runLinePipeline(produce, &read, output, line.bufferBytes, record.lineCount,
                                              threaded && packMode != packCompressed, record.allocator, cause);
    releaseMemory(record.allocator, read.lineBuffer);
    return result;
}

}  // namespace qvt
