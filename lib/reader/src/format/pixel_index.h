// What an opened image knows of its pixel data beyond the header, so that a
// read decodes only what it keeps: where each plane's packed code starts
// (from the open's scan), and for zlib data the inflate points a verified
// pass left.  Each part is bounded by a constant of qvt/limits.h.
#ifndef QVT_READER_FORMAT_PIXEL_INDEX_H
#define QVT_READER_FORMAT_PIXEL_INDEX_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codec/inflate_points.h"
#include "codec/pixels_packed.h"
#include "qvt/reader.h"

namespace qvt {

struct PixelIndex {
    Allocator allocator{};  // where the starts and the points come from

    // The packed code: the start of every `startStride`-th plane, plane
    // k * startStride at planeStarts[k], startCount of them; null when the
    // scan found none (no planes with pixels) or no memory for them, and a
    // read then decodes from the code's start.  Written by the open alone.
    PackedResume* planeStarts = nullptr;
    std::size_t startCount = 0;
    uint64_t startStride = 1;
    // The bytes of code the scan took, and those the reads after it have
    // decoded, for the tests of the count (a streamed read of every plane
    // decodes each byte once).
    uint64_t bytesScanned = 0;
    std::atomic<uint64_t> bytesDecoded{0};

    // The zlib stream: whether passes record inflate points (an image kept
    // open does, a one-shot read does not), and those of the first pass
    // that verified the stream.
    bool keepsInflatePoints = false;
    InflateIndex inflate;
};

// Releases the starts and the points.
void releasePixelIndex(PixelIndex* index);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_PIXEL_INDEX_H
