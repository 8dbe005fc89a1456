// Where the decoded lines of a file go: the buffer a read keeps, holding
// every line of the file or only the planes asked for, in the file's pixel
// type or widened to doubles.
#ifndef QVT_READER_OUTPUT_LINE_OUTPUT_H
#define QVT_READER_OUTPUT_LINE_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "output/stop_check.h"

namespace qvt {

// One plane asked for and its place in the buffer.  A LineOutput's slots are
// sorted by plane, so that a line finds its places in log time however many
// planes were asked for.
struct PlaneSlot {
    uint32_t plane;
    uint32_t position;  // in the order asked for
};

// A streamed read's side of a LineOutput: each plane kept goes to
// `takePlane` as its last line arrives.
struct PlaneStream {
    bool (*takePlane)(void* context, uint32_t plane, const void* pixels);
    void* context;
    bool stopped;     // takePlane returned false
    int64_t linesIn;  // the file line after the last one placed
};

struct LineOutput {
    uint8_t* buffer;  // never null
    bool asDoubles;   // the buffer holds doubles, not the file's pixels
    int32_t isFloat;  // the file's pixels: float32 (1) or uint16 (0)
    size_t nx;        // pixels per line
    int32_t ny;       // lines per plane
    // Null: line k of the file is line k of the buffer.  Otherwise line k
    // goes to every place its plane k / ny was asked for.
    const PlaneSlot* slots;
    size_t slotCount;
    // Doubles are stored past the processor's caches: the buffer is far
    // larger than they are (kStoresPastCachesBytes or more).
    bool pastCaches;
    // Set for a streamed read: the buffer holds one plane of the file's
    // pixels (never doubles), where each kept plane's lines go in turn.
    PlaneStream* stream;
    // Asked as lines are handed on: a stop ends the decoder (readStopped).
    StopCheck stop;
};

// The first of the slots of `plane` (they follow each other), or the end of
// output.slots when the plane is not kept.
const PlaneSlot* firstSlotOf(const LineOutput& output, uint32_t plane);

// Whether line `line` of the file goes anywhere.
bool keepsLine(const LineOutput& output, int32_t line);

// The first place in a buffer of the file's pixels of `fileLine`, a line
// that is kept; `*lines` is cut to the lines from it on that follow it there
// (its plane's rest, with slots).  A line written there reaches its plane's
// other places through copyToOtherPlaces.
uint8_t* firstPlaceOf(const LineOutput& output, int32_t fileLine, int32_t* lines);

// Takes `count` lines of one plane, from file line `firstLine` on, written
// at their first place (firstPlaceOf): copies them to every other place of
// their plane, or, streamed, hands the plane on when they end it.  false
// when the stream's host stopped the read.
bool linesPlaced(const LineOutput& output, int32_t firstLine, int32_t count);

// Once a streamed read's data ended well before the image was full (a zlib
// stream may end early; the rest of the image is zeros, as a whole read
// leaves it): hands on every kept plane that did not come, zeros past the
// data's end.  false when the host stopped the read.
bool handOnTheRest(const LineOutput& output, int64_t planeCount);

// Puts `count` lines of the file, from line `firstLine` on, where `output`
// says: `pixels` holds them one after the other, nx pixels each, in host
// order.
void putLines(const LineOutput& output, int32_t firstLine, int32_t count, const uint8_t* pixels);

// Widens `count` pixels (float32 when `isFloat`, else uint16) to doubles,
// stored past the caches when `pastCaches` (and the processor can).  `out`
// must not overlap `pixels`.
void widenToDoubles(const uint8_t* pixels, size_t count, int32_t isFloat, double* out, bool pastCaches);

// widenToDoubles of a whole image: stored past the caches from
// kStoresPastCachesBytes of doubles on, and then, with `threads`, in up to
// kWidenThreads parts at once, since one core does not fill memory as fast
// as the memory takes it.  A thread that cannot be had leaves its part to
// the calling thread.
void widenAllToDoubles(const uint8_t* pixels, size_t count, int32_t isFloat, double* out, bool threads);

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_LINE_OUTPUT_H
