#include "output/line_reads.h"

#include <algorithm>

#include "format/encodings.h"
#include "sys/memory.h"

namespace qvt {

PlaneSlot* sortedPlaneSlots(const uint32_t* planes, size_t planeCount, const Allocator& allocator) {
    PlaneSlot* slots =
        static_cast<PlaneSlot*>(allocateZeroed(allocator, planeCount > 0 ? planeCount : 1, sizeof(PlaneSlot)));
    if (slots == nullptr) return nullptr;
    for (size_t i = 0; i < planeCount; ++i) slots[i] = {planes[i], static_cast<uint32_t>(i)};
    std::sort(slots, slots + planeCount, [](const PlaneSlot& a, const PlaneSlot& b) { return a.plane < b.plane; });
    return slots;
}

ReadResult readLinesInto(SourceReader* input, const EncodingRow& encoding, const ImageRecord& record,
                         const LineOutput& output, int64_t pixelStart, bool threaded, PixelIndex* index,
                         ReadCause* cause) {
    PixelLayout line;
    computePixelLayout(record.nx, 1, record.isFloat, &line);
    LineRead read{input, &record, &output, pixelStart, line.bufferBytes, nullptr, nullptr, index};
    // A stream decoder needs one line of its own, or nothing for an image
    // without lines, whose width alone the file need not be able to fill.
    // It is made here, on the calling thread.
    if (encoding.readsThroughALine) {
        const size_t bytes = record.lineCount > 0 && line.bufferBytes > 0 ? line.bufferBytes : 1;
        read.lineBuffer = static_cast<uint8_t*>(allocateZeroed(record.allocator, bytes, 1));
        if (read.lineBuffer == nullptr) {
            *cause = causeNoMemory;
            return readNoMemory;
        }
    }
    const ReadResult result = runLinePipeline(encoding.readLines, &read, output, line.bufferBytes, record.lineCount,
                                              threaded && encoding.linesOnSecondThread, record.allocator, cause);
    releaseMemory(record.allocator, read.lineBuffer);
    return result;
}

}  // namespace qvt
