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
#include "output/line_output.h"
#include "qvt/limits.h"
#include "qvt/reader.h"

namespace qvt {

// Where plane `plane`'s packed code starts.
struct PlaneStart {
    uint32_t plane;
    PackedResume at;
};

static_assert(sizeof(PlaneStart) <= kPackedPlaneStartBytes, "qvt/limits.h counts a start's bytes");

struct PixelIndex {
    Allocator allocator{};  // where the starts and the points come from

    // The packed code: the starts the pass kept, sorted by plane, startCount
    // of them.  An opened image keeps the start of every `startStride`-th
    // plane; a one-shot streamed read of a choice (`startsFor`, sorted,
    // its planes' slots) those of the planes it hands on only.  Null when
    // the scan kept none (no planes with pixels, or no memory for them):
    // a read then decodes from the code's start.  Written by the pass alone.
    bool keepsStarts = false;  // the pass keeps starts at all
    PlaneStart* planeStarts = nullptr;
    std::size_t startCount = 0;
    std::size_t startCapacity = 0;
    uint64_t startStride = 1;
    const PlaneSlot* startsFor = nullptr;
    std::size_t startsForCount = 0;
    // The bytes of code the scan took, and those the reads after it have
    // decoded, for the tests of the count (a streamed read of every plane,
    // or an open that reads them, decodes each byte once).
    uint64_t bytesScanned = 0;
    std::atomic<uint64_t> bytesDecoded{0};
    // The bytes of code the open's pass decoded as it scanned them (an open
    // that reads every plane in the same call).
    uint64_t bytesDecodedInPass = 0;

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
