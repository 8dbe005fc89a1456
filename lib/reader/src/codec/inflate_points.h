// Inflate points of a zlib stream of pixel data: where the inflation of a
// plane can start again without inflating everything before it.
//
// A point lies at a deflate block boundary: the output before it (its
// offset), the stream's bytes taken up to it and the bits of the last one
// that the next block starts with, and the 32 KiB of output before it (the
// window the next blocks may copy from).  zlib resumes raw deflate there
// with inflatePrime and inflateSetDictionary (the approach of zlib's
// examples/zran.c).
//
// A pass over the whole stream (the line read of a choice of planes, which
// zlib inflates with Z_BLOCK) records, for every `stride`-th plane, the last
// boundary at or before the plane's first byte: at most kMaxInflatePoints
// points (qvt/limits.h), the stride the fewest planes that keeps them to
// that.  They are kept only when that pass found the stream whole (its end,
// its Adler-32, no more output than the image): a read through a point
// stops at the end of what it keeps and never sees the checks of the
// stream's end, so only a stream already checked is read so.
//
// Invariants: the points of an index are sorted by output offset, each
// after the stream's start, and never change once published (a later pass
// publishes nothing); `verified` says they are there.
#ifndef QVT_READER_CODEC_INFLATE_POINTS_H
#define QVT_READER_CODEC_INFLATE_POINTS_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "codec/pixels_compressed.h"
#include "qvt/limits.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"

namespace qvt {

struct InflatePoint {
    uint64_t output;  // the stream's output before the point
    uint64_t input;   // the stream's bytes taken, from its zlib header on
    uint8_t bits;     // bits of byte input - 1 that the next block starts with (0 to 7)
    uint32_t windowBytes;
    uint8_t* window;  // the windowBytes of output before the point (at most 32 KiB)
};

static_assert(sizeof(InflatePoint) + 32 * 1024 <= kInflatePointBytes, "qvt/limits.h counts a point's bytes");

// The points an opened image keeps, for every read of it.
struct InflateIndex {
    std::mutex lock;        // guards verified, points and count
    bool verified = false;  // a pass found the stream whole; the points are its
    InflatePoint* points = nullptr;
    std::size_t count = 0;
    uint64_t streamOutput = 0;    // the bytes the whole stream inflates to
    uint64_t streamStart = 0;     // the offset of its zlib header in the source
    std::size_t streamBytes = 0;  // its bytes, as far as the file holds them
};

// Releases the points of `index` to `allocator`; the index is empty again.
void releaseInflatePoints(InflateIndex* index, const Allocator& allocator);

// One pass's points as it goes: the candidate for the plane the pass is
// before, and those found.
struct InflatePointRecorder {
    const Allocator* allocator = nullptr;
    uint64_t planeBytes = 0;
    int64_t planeCount = 0;
    uint64_t stride = 1;  // planes from one point to the next
    // The boundary waiting to be the point of plane `pendingPlane`: the
    // last one seen at or before its start.
    bool pending = false;
    int64_t pendingPlane = 0;
    InflatePoint candidate{};
    uint8_t* scratchWindow = nullptr;  // 32 KiB: the candidate's window
    InflatePoint* points = nullptr;    // found, sorted
    std::size_t count = 0;
    std::size_t capacity = 0;
    uint64_t streamOutput = 0;
    bool ended = false;  // the stream's end was seen
};

// Sets up a pass's recorder for `planeCount` planes of `planeBytes`;
// false (and nothing held) when there is nothing worth recording or no
// memory: the pass then records nothing and only the whole-stream read is
// left to later reads.
bool startRecordingPoints(InflatePointRecorder* recorder, const Allocator& allocator, uint64_t planeBytes,
                          int64_t planeCount);

// The observer that feeds the recorder from readCompressedLinesAtBlocks.
BlockObserver pointObserver(InflatePointRecorder* recorder);

// After the pass: with readOk (the stream checked whole) and no points
// published yet, gives the recorder's points to `index` (streamStart and
// streamBytes set by the caller) and marks it verified; otherwise releases
// them.  The recorder holds nothing afterwards.
void finishRecordingPoints(InflatePointRecorder* recorder, ReadResult passResult, InflateIndex* index);

// The points of a whole read that the exact inflater takes: the block
// starts it is asked for (the last at or before the start of every
// `stride`-th plane, as a pass records them) and, once it took the stream,
// the output before each, which is all in the read's buffer.
struct WholeStreamPoints {
    const Allocator* allocator = nullptr;
    uint64_t* wanted = nullptr;
    BlockStart* starts = nullptr;
    BlockStartRequest request{};
    InflateIndex* index = nullptr;
};

// Sets up the request for `planeCount` planes of `planeBytes` on behalf of
// `index`; false (nothing held) when there is nothing worth asking for, no
// memory, or `index` has its points already.
bool startWholeStreamPoints(WholeStreamPoints* points, const Allocator& allocator, uint64_t planeBytes,
                            int64_t planeCount, InflateIndex* index);

// The collector that hands the exact inflater's output to finishing below.
BlockStartCollector wholeStreamCollector(WholeStreamPoints* points);

// Releases what startWholeStreamPoints holds; the points, if the stream was
// taken, belong to the index by then.
void endWholeStreamPoints(WholeStreamPoints* points);

// A read's inflation from the points of a verified index, range by range in
// increasing order; it goes on from where it is when that is nearer than a
// point.  Memory (zlib's state and window, a chunk of input, a scratch of
// output to drop) from `allocator`, on the calling thread.
struct PointInflater {
    SourceReader* input = nullptr;
    const InflateIndex* index = nullptr;  // verified; its points do not change
    const Allocator* allocator = nullptr;
    void* stream = nullptr;  // zlib's z_stream, while one is open
    uint64_t at = 0;         // the output offset the open stream is at
    bool ended = false;      // the open stream reached its end
    uint8_t* chunk = nullptr;
    std::size_t chunkBytes = 0;
    uint64_t inputAt = 0;  // the stream's next byte to read, from its start
    // kInflateWindowBytes where output to drop goes; a caller may also pass
    // it as the `out` of inflateRangeAt, which drops before it fills.
    uint8_t* scratch = nullptr;
};

// Sets up an inflater over `index` (which must be verified); false without
// memory.
bool startPointInflater(PointInflater* inflater, SourceReader* input, const InflateIndex& index,
                        const Allocator& allocator);
void endPointInflater(PointInflater* inflater);

// Puts the stream's output [from, from + bytes) in `out`; where the stream
// ends before, the rest is zeros.  readInvalidData when the stream is not
// what it was when the points were made (it no longer inflates), or
// readNoMemory with causeNoMemory when zlib has no memory.
ReadResult inflateRangeAt(PointInflater* inflater, uint64_t from, uint8_t* out, std::size_t bytes, ReadCause* cause);

}  // namespace qvt

#endif  // QVT_READER_CODEC_INFLATE_POINTS_H
